/*
 * Pin macros. A port letter names a GPIO block: A..D are GPIOA, E..H GPIOB and
 * I GPIOC; a pin is its bit number in that block (PTA0 = 0 ... PTD7 = 31 for
 * GPIOA). Every macro is one register statement on the block's register.
 */
#ifndef GPIO_H_
#define GPIO_H_

#include "derivative.h"

/* Pin numbers within GPIOA, eight per port letter. */
enum GPIOA_Pin {
    PTA0, PTA1, PTA2, PTA3, PTA4, PTA5, PTA6, PTA7,
    PTB0, PTB1, PTB2, PTB3, PTB4, PTB5, PTB6, PTB7,
    PTC0, PTC1, PTC2, PTC3, PTC4, PTC5, PTC6, PTC7,
    PTD0, PTD1, PTD2, PTD3, PTD4, PTD5, PTD6, PTD7
};
static_assert(PTC0 == 16 && PTC3 == 19 && PTD0 == 24 && PTD1 == 25 && PTD7 == 31,
              "GPIO.h: pin numbering of GPIOA");

/* Pin directions for CONFIG_PIN_AS_GPIO. */
#define INPUT   0
#define OUTPUT  1

/* GPIO block base of a port letter. */
#define GPIO_BLOCK_A  GPIOA_BASE
#define GPIO_BLOCK_B  GPIOA_BASE
#define GPIO_BLOCK_C  GPIOA_BASE
#define GPIO_BLOCK_D  GPIOA_BASE
#define GPIO_BLOCK_E  GPIOB_BASE
#define GPIO_BLOCK_F  GPIOB_BASE
#define GPIO_BLOCK_G  GPIOB_BASE
#define GPIO_BLOCK_H  GPIOB_BASE
#define GPIO_BLOCK_I  GPIOC_BASE

#define GPIO_PIN_BIT(pin)  ((UINT32)1u << (pin))

/* With OUTPUT sets the pin's direction bit; with INPUT ORs zero, leaving PDDR as it was. */
#define CONFIG_PIN_AS_GPIO(port, pin, mode) \
    (GPIO_PDDR(GPIO_BLOCK_##port) |= ((UINT32)(mode) << (pin)))
/* Flips the pin's input-disable bit; from the reset value 1 this enables the input buffer. */
#define ENABLE_INPUT(port, pin)   (GPIO_PIDR(GPIO_BLOCK_##port) ^= GPIO_PIN_BIT(pin))
#define OUTPUT_SET(port, pin)     (GPIO_PSOR(GPIO_BLOCK_##port) |= GPIO_PIN_BIT(pin))
#define OUTPUT_CLEAR(port, pin)   (GPIO_PCOR(GPIO_BLOCK_##port) |= GPIO_PIN_BIT(pin))
#define OUTPUT_TOGGLE(port, pin)  (GPIO_PTOR(GPIO_BLOCK_##port) |= GPIO_PIN_BIT(pin))

/* The board's four LEDs on PTC0..PTC3. */
#define LED0_ON      OUTPUT_SET(C, PTC0)
#define LED1_ON      OUTPUT_SET(C, PTC1)
#define LED2_ON      OUTPUT_SET(C, PTC2)
#define LED3_ON      OUTPUT_SET(C, PTC3)
#define LED0_OFF     OUTPUT_CLEAR(C, PTC0)
#define LED1_OFF     OUTPUT_CLEAR(C, PTC1)
#define LED2_OFF     OUTPUT_CLEAR(C, PTC2)
#define LED3_OFF     OUTPUT_CLEAR(C, PTC3)
#define LED0_TOGGLE  OUTPUT_TOGGLE(C, PTC0)
#define LED1_TOGGLE  OUTPUT_TOGGLE(C, PTC1)
#define LED2_TOGGLE  OUTPUT_TOGGLE(C, PTC2)
#define LED3_TOGGLE  OUTPUT_TOGGLE(C, PTC3)

#endif /* GPIO_H_ */
