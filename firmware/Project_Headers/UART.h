/* Serial port 2 (the console): polled transmit, interrupt-driven receive. */
#ifndef UART_H_
#define UART_H_

#include "typedefs.h"

extern "C" {

/* Receive callback; null until Uart_SetCallback registers one. */
extern pt2FuncU8 volatile Uart_Callback;

void  UART_Init(void);
void  Uart_SendChar(UINT8 send);
UINT8 Uart_GetChar(void);
void  Uart_SetCallback(pt2FuncU8 ptr);
void  UART2_SCI2_IRQHandler(void);

}

#endif /* UART_H_ */
