/* What the start-up code does besides the essentials. */
#ifndef RUNTIME_CONFIGURATION_H_
#define RUNTIME_CONFIGURATION_H_

/* Copy initialised data from flash to RAM through the copy table. */
#define SUPPORT_ROM_TO_RAM 1
/* Pass command-line arguments from a semihosting debugger to main. */
#define SUPPORT_SEMIHOST_ARGC_ARGV 0

#endif /* RUNTIME_CONFIGURATION_H_ */
