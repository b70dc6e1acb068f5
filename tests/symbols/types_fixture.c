/* Types the board firmware does not use, for the symbol tests: built as a
 * 64-bit ELF file in two DWARF versions (bit fields are described
 * differently before DWARF 4). Never runs. */
#include <stdint.h>

enum direction { BACK = -1, STOP = 0, AHEAD = 1 };

typedef struct {
  int8_t small : 3;        /* signed bit field */
  uint32_t wide : 20;
  enum direction dir : 2;  /* signed enum bit field */
  uint64_t top : 40;       /* in a 64-bit unit */
} packed_flags;

struct node {
  int32_t value;
  struct node* next;
  union {
    uint32_t raw;
    float ratio;
  };  /* anonymous */
  double weight;
};

struct opaque;

__attribute__((used)) packed_flags flags = {-2, 0xABCDE, BACK, 0x123456789A};
__attribute__((used)) struct node nodes[3];
__attribute__((used)) struct node* head = &nodes[0];
__attribute__((used)) long double precise = 1.5L;
__attribute__((used)) _Complex double complex_value;
__attribute__((used)) struct opaque* handle;
__attribute__((used)) void (*callback)(int);
__attribute__((used)) char label[16] = "fixture";
__attribute__((used)) enum direction heading = AHEAD;
__attribute__((used)) int64_t big_table[2][2][2];
__attribute__((used)) const volatile uint16_t guarded = 7;
