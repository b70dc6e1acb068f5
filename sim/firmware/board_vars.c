/* The board's variables: the signals the board computes and the parameters
 * that shape them, where the host reads and writes them. This firmware is
 * compiled for its debug information and layout only; the virtual board
 * keeps these variables at the addresses the linker gives them. */
#include "board_types.h"

/* The signal area: in this order, each aligned to its size. */
SIGNAL_VAR volatile counter_t counter;
SIGNAL_VAR volatile sample_t ramp;
SIGNAL_VAR volatile sample_t sine;
SIGNAL_VAR volatile sample_t cosine;
SIGNAL_VAR volatile sample_t square;
#if TLK_BOARD_SMALL
SIGNAL_VAR volatile sample_t amplitude = 1000;
SIGNAL_VAR volatile frequency_t frequency = 100;
#else
SIGNAL_VAR volatile sample_t amplitude = 1.0f;
SIGNAL_VAR volatile frequency_t frequency = 1.0f;
#endif
SIGNAL_VAR volatile sample_t offset;
#if !TLK_BOARD_SMALL
SIGNAL_VAR volatile uint64_t uptime_us;
#endif

/* The parameter block: each object starts on a 16-byte boundary. */
#if TLK_BOARD_SMALL
BOARD_VAR struct signal_params signal = {WAVE_SINE, 500, 50, 0};
#else
BOARD_VAR struct signal_params signal = {WAVE_SINE, 2.0f, 0.5f, 0.0f};
#endif
BOARD_VAR volatile struct board_status status = {.ready = 1};
/* The first generator sampled at eight phases an eighth of a period apart. */
BOARD_VAR volatile sample_t adc_samples[8];
/* A calibration table, the host's to change. */
BOARD_VAR int16_t gains[2][3] = {{100, 200, 300}, {-100, -200, -300}};
BOARD_VAR struct signal_params* active_signal = &signal;
BOARD_VAR union word_view board_id = {0x12345678u};
/* This file's scale; the motor model has its own. */
static BOARD_VAR uint16_t scale = 10;
