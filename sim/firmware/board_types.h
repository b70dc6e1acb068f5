/* Types of the board's variables, shared by the firmware's source files.
 * TLK_BOARD_SMALL selects the 16-bit board (samples as scaled 16-bit
 * integers); otherwise samples are floats. */
#ifndef BOARD_TYPES_H
#define BOARD_TYPES_H

#include <stdbool.h>
#include <stdint.h>

#if TLK_BOARD_SMALL
typedef uint16_t counter_t;   /* milliseconds, wrapping */
typedef int16_t sample_t;     /* counts */
typedef uint16_t frequency_t; /* 0.01 Hz */
#else
typedef uint32_t counter_t;
typedef float sample_t;
typedef float frequency_t;    /* Hz */
#endif

/* The variables the host sees: in their own sections, which the linker
 * script places at the board's variable area and at its parameter block. */
#define SIGNAL_VAR __attribute__((section(".signals"), used))
#define BOARD_VAR __attribute__((section(".board"), used, aligned(16)))

/* What the second generator (the motor model) produces. */
enum wave_mode {
  WAVE_SINE = 0,
  WAVE_SQUARE = 1,
  WAVE_RAMP = 2,
  WAVE_OFF = 3
};

/* The second generator's parameters. */
struct signal_params {
  enum wave_mode mode;
  sample_t amplitude;
  frequency_t frequency;
  sample_t offset;
};

/* Board state flags. ready, running, shape and level follow the motor
 * model; fault and errors are the host's to set. */
struct board_status {
  unsigned ready : 1;
  unsigned running : 1;
  unsigned fault : 1;
  unsigned level : 4;        /* |speed| in sixteenths of the amplitude, at most 15 */
  enum wave_mode shape : 2;  /* the mode in effect */
  unsigned errors : 8;
};

/* The motor model, driven by the second generator. */
struct motor_state {
  sample_t speed;
  sample_t current;     /* speed / 4 */
  int32_t position;     /* speed integrated over seconds */
  uint16_t pole_pairs;
#if !TLK_BOARD_SMALL
  bool enabled;
#endif
};

/* A word seen as a whole or as two halves. */
union word_view {
  uint32_t word;
  uint16_t half[2];
};

#endif
