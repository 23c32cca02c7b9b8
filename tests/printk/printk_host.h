// The firmware's printk header as the host build sees it: the front ends are
// host_printf, host_sprintf and host_puts (see printk_host.cpp).
#pragma once

#define PRINTK_FRONT(name) host_##name
#include "printf.h"
