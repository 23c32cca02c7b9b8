/* Basic types shared by every module of the firmware. */
#ifndef TYPEDEFS_H_
#define TYPEDEFS_H_

typedef unsigned char  UINT8;
typedef unsigned short UINT16;
typedef unsigned int   UINT32;
typedef signed char    INT8;
typedef signed short   INT16;
typedef signed int     INT32;

/* Callback without arguments or result (the tick callback). */
typedef void (*pt2Func)(void);
/* Callback taking one received byte (the serial receive callback). */
typedef void (*pt2FuncU8)(UINT8);

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4,
              "typedefs.h: the fixed-width types do not have their widths on this compiler");

#endif /* TYPEDEFS_H_ */
