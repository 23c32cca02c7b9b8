/* Real-time counter driven as the periodic tick. */
#ifndef RTC_H_
#define RTC_H_

#include "typedefs.h"

extern "C" {

/* Tick callback; null until RTC_SetCallback registers one. */
extern pt2Func volatile RTC_Callback;

void RTC_Init(void);
void RTC_SetCallback(pt2Func ptr);
void RTC_IRQHandler(void);

}

#endif /* RTC_H_ */
