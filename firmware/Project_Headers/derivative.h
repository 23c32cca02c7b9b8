/* The device header of the chip this project is built for. */
#ifndef DERIVATIVE_H_
#define DERIVATIVE_H_

#include "Orvex.h"

#endif /* DERIVATIVE_H_ */
