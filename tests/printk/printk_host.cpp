// The firmware's printk module compiled for the host. Its front ends are renamed
// host_printf, host_sprintf and host_puts so that they do not replace the host C
// library's printf, sprintf and puts in the test programs.
#include "printk_host.h"
#include "../../firmware/Sources/printf.cpp"
