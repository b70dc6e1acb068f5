/* The motor model's variables. */
#include "board_types.h"

#if TLK_BOARD_SMALL
BOARD_VAR volatile struct motor_state motor = {0, 0, 0, 4};
#else
BOARD_VAR volatile struct motor_state motor = {0.0f, 0.0f, 0, 4, true};
#endif
/* The motor model's scale, beside the one of board_vars.c. */
static BOARD_VAR uint16_t scale = 100;
