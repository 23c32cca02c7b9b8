/*
 * Serial port 2, the console: 8-bit frames, polled transmit. The receive
 * interrupt is switched on at the port; the firmware leaves its line closed.
 */
#include "derivative.h"
#include "UART.h"

extern "C" {

pt2FuncU8 volatile Uart_Callback;

}

void UART_Init(void)
{
    SIM_SCGC |= SIM_SCGC_UART2_MASK;
    UART2_BDH = UART_BDH_SBR(128);
    UART2_BDL = UART_BDL_SBR(128);
    UART2_C1 = 0;
    UART2_C2 |= UART_C2_TE_MASK;
    UART2_C2 |= UART_C2_RE_MASK;
    UART2_C2 |= UART_C2_RIE_MASK;
}

void Uart_SendChar(UINT8 send)
{
    while ((UART2_S1 & UART_S1_TDRE_MASK) == 0u) {
    }
    (void)UART2_S1;
    UART2_D = send;
}

UINT8 Uart_GetChar(void)
{
    while ((UART2_S1 & UART_S1_RDRF_MASK) == 0u) {
    }
    (void)UART2_S1;
    return UART2_D;
}

void Uart_SetCallback(pt2FuncU8 ptr)
{
    Uart_Callback = ptr;
}

/*
 * The byte is always read, so that RDRF clears and the level-sensitive line
 * drops; without a registered callback it is discarded instead of calling
 * through a null pointer.
 */
void UART2_SCI2_IRQHandler(void)
{
    (void)UART2_S1;
    pt2FuncU8 callback = Uart_Callback;
    UINT8 received = Uart_GetChar();
    if (callback != nullptr) {
        callback(received);
    }
}
