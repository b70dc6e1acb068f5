/*
 * tlksym.h: variables by name and type from a firmware's ELF file.
 *
 * libtlksym opens an ELF file with DWARF debug information and resolves C
 * expressions on the firmware's global and file-static variables to target
 * addresses and types:
 *
 *   motor               a variable (file.c:name when two files define it)
 *   signal.amplitude    a struct or union member (a.b.c)
 *   adc_samples[3]      an array element (a[2][1])
 *   *active_signal      the object a pointer points to
 *   active_signal->mode a member through a pointer
 *
 * A pointer's value is read from the target: through a tlkcom session
 * (TlkSymAttach) or a caller's read function (TlkSymSetReader). Everything
 * else comes from the file alone.
 *
 * Addresses: the ELF file counts in bytes. Target addresses (what
 * TlkReadVar() takes) count in the target's address units: bytes on V4
 * targets, bus-width units on legacy targets. TlkSymAttach() takes the unit
 * from the board; TlkSymSetAddressUnit() overrides it.
 *
 * Every function returns a TlkResult: 0 on success, a negative TLKSYM_E_*
 * code (or a tlkcom code passed through from a target read) on failure.
 * TlkSymGetLastError() gives the detail of the last failure of a TlkSymbols
 * object, such as the nearest names of one that is not found.
 *
 * Threads: a TlkSymbols object belongs to one thread at a time; distinct
 * objects may be used from distinct threads.
 */
#ifndef TLKSYM_H
#define TLKSYM_H

#include <stdint.h>

#include "tlkcom.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TlkSymbols TlkSymbols;

/* Result codes of libtlksym. */
#define TLKSYM_E_OPEN            TLK_RESULT(0x848B0001) /* the file cannot be opened or read */
#define TLKSYM_E_NOT_ELF         TLK_RESULT(0x848B0002) /* not an ELF file */
#define TLKSYM_E_NO_DEBUG_INFO   TLK_RESULT(0x848B0003) /* no DWARF debug information (stripped) */
#define TLKSYM_E_BAD_DWARF       TLK_RESULT(0x848B0004) /* malformed ELF or DWARF data */
#define TLKSYM_E_SYNTAX          TLK_RESULT(0x848B0005) /* the expression does not parse */
#define TLKSYM_E_NOT_FOUND       TLK_RESULT(0x848B0006) /* no such variable (or enumerator) */
#define TLKSYM_E_AMBIGUOUS       TLK_RESULT(0x848B0007) /* several files define the name */
#define TLKSYM_E_NO_MEMBER       TLK_RESULT(0x848B0008) /* the struct or union has no such member */
#define TLKSYM_E_INDEX           TLK_RESULT(0x848B0009) /* array index out of range */
#define TLKSYM_E_TYPE            TLK_RESULT(0x848B000A) /* member of a non-struct, index of a scalar, ... */
#define TLKSYM_E_UNSUPPORTED     TLK_RESULT(0x848B000B) /* a type this library does not handle */
#define TLKSYM_E_NO_TARGET       TLK_RESULT(0x848B000C) /* a pointer must be read, and there is no target */
#define TLKSYM_E_NULL_POINTER    TLK_RESULT(0x848B000D) /* the pointer read is 0 */
#define TLKSYM_E_UNALIGNED       TLK_RESULT(0x848B000E) /* the object starts inside an address unit */

/* TlkSymNode.kind */
#define TLKSYM_KIND_BASE        1 /* integer, float or boolean */
#define TLKSYM_KIND_ENUM        2
#define TLKSYM_KIND_POINTER     3
#define TLKSYM_KIND_STRUCT      4
#define TLKSYM_KIND_UNION       5
#define TLKSYM_KIND_ARRAY       6
#define TLKSYM_KIND_UNSUPPORTED 7 /* long double, complex, functions, ...: never read */

/* TlkSymNode.valueType: how a scalar's bytes read. Enums have the integer
 * type of their size and sign, pointers the unsigned type of their size. */
#define TLKSYM_VALUE_NONE 0 /* aggregates and unsupported types */
#define TLKSYM_VALUE_U8   1
#define TLKSYM_VALUE_I8   2
#define TLKSYM_VALUE_U16  3
#define TLKSYM_VALUE_I16  4
#define TLKSYM_VALUE_U32  5
#define TLKSYM_VALUE_I32  6
#define TLKSYM_VALUE_U64  7
#define TLKSYM_VALUE_I64  8
#define TLKSYM_VALUE_F32  9
#define TLKSYM_VALUE_F64  10
#define TLKSYM_VALUE_BOOL 11 /* of `size` bytes; any bit set is true */

/* TlkSymNode.flags */
#define TLKSYM_NODE_STATIC    0x1u /* a file-static variable */
#define TLKSYM_NODE_UNALIGNED 0x2u /* byteAddress is not a whole address unit; `address` is rounded down */

/* One object: a variable, a member, an element. */
typedef struct TlkSymNode {
  uint64_t address;     /* target address (address units) */
  uint64_t byteAddress; /* the ELF file's byte address */
  uint64_t size;        /* bytes; for a bit field the bytes of its storage unit */
  uint32_t kind;        /* TLKSYM_KIND_* */
  uint32_t valueType;   /* TLKSYM_VALUE_*, for scalars */
  uint32_t bitOffset;   /* bit fields: lowest bit of the field in the storage unit read as one value */
  uint32_t bitWidth;    /* bit fields: width in bits; 0 for everything else */
  uint32_t count;       /* array elements, struct or union members; 0 otherwise */
  uint32_t depth;       /* TlkSymWalk(): 0 for the walk's root, 1 for its members ... */
  uint32_t typeId;      /* the type, for TlkSymEnumName() and TlkSymEnumValue() */
  uint32_t flags;       /* TLKSYM_NODE_* */
  char name[256];       /* the full expression, e.g. "signal.amplitude" or "gains[1][2]" */
  char typeName[128];   /* "u16", "f32", "bool", "enum wave_mode", "struct motor_state", "i16[2][3]", "struct signal_params*" */
  char file[128];       /* the source file that defines the variable, e.g. "board_vars.c" */
} TlkSymNode;

/* Reads `size` bytes at target address `address` (address units) into `dest`
 * in host byte order, as TlkReadVar() does. Returns 0 or a failure code. */
typedef TlkResult (*TlkSymReadFn)(void* context, void* dest, uint64_t address, uint16_t size);

/* Called by TlkSymWalk() for each node; a non-zero return stops the walk. */
typedef int (*TlkSymWalkFn)(void* context, const TlkSymNode* node);

/* Opens the ELF file at `path` and indexes its variables. On success *out
 * holds the new object (close it with TlkSymClose()); on failure *out is
 * NULL and the result says why: TLKSYM_E_OPEN, TLKSYM_E_NOT_ELF,
 * TLKSYM_E_NO_DEBUG_INFO (a stripped file), TLKSYM_E_BAD_DWARF;
 * TLK_E_POINTER for a NULL argument. TlkSymGetLastError(NULL, ...) then
 * holds the detail. */
TLK_API TlkResult TlkSymOpen(const char* path, TlkSymbols** out);

/* Frees the object; NULL is ignored. */
TLK_API void TlkSymClose(TlkSymbols* symbols);

/* The detail text of the last failure of `symbols` (NULL: of the last failed
 * TlkSymOpen() of this thread), at most size - 1 characters and a 0. Returns
 * 0, or TLK_E_BUFFER_TOO_SMALL when the text was cut (or size is 0). */
TLK_API TlkResult TlkSymGetLastError(const TlkSymbols* symbols, char* buffer, uint32_t size);

/* The message text of a TLKSYM_E_* code, or tlkcom's text of any other
 * code, as TlkGetErrorMessage() writes it (without the trailing line end).
 * Returns the characters stored. */
TLK_API uint32_t TlkSymGetErrorMessage(TlkResult code, char* buffer, uint32_t size);

/* Bytes per target address unit (1 to 8), overriding what TlkSymAttach()
 * learns from the board; 0 drops the override. Default 1. */
TLK_API TlkResult TlkSymSetAddressUnit(TlkSymbols* symbols, uint32_t bytesPerUnit);

/* Pointer values are read with `read` (NULL: no target). */
TLK_API TlkResult TlkSymSetReader(TlkSymbols* symbols, TlkSymReadFn read, void* context);

/* Pointer values are read from the tlkcom session `session` with
 * TlkReadVar(), and the address unit is the board's (bytes on V4 targets,
 * the bus width on legacy targets) unless TlkSymSetAddressUnit() set one.
 * Detects the target when the session has not; returns that failure. The
 * session must stay open while `symbols` uses it; NULL detaches. */
TLK_API TlkResult TlkSymAttach(TlkSymbols* symbols, TlkHandle session);

/* Resolves `expression` into `*node` (depth 0). Failures: TLKSYM_E_SYNTAX,
 * TLKSYM_E_NOT_FOUND (the detail lists the nearest names),
 * TLKSYM_E_AMBIGUOUS, TLKSYM_E_NO_MEMBER, TLKSYM_E_INDEX, TLKSYM_E_TYPE,
 * TLKSYM_E_NO_TARGET, TLKSYM_E_NULL_POINTER, a read failure; `*node` is not
 * written then. */
TLK_API TlkResult TlkSymResolve(TlkSymbols* symbols, const char* expression, TlkSymNode* node);

/* Resolves `expression` and calls `fn` for it and then, depth first, for
 * every member and element below it down to `maxDepth` levels (0: the root
 * only); pointers are not followed. Returns the failure of the resolution,
 * or 0 (also when `fn` stopped the walk). */
TLK_API TlkResult TlkSymWalk(TlkSymbols* symbols, const char* expression, uint32_t maxDepth,
                             TlkSymWalkFn fn, void* context);

/* The variables of the file, sorted by name: their number, and the one at
 * `index` (as TlkSymResolve() of its name, which is "file.c:name" for a name
 * several files define). TLK_E_INVALIDARG for an index out of range. */
TLK_API TlkResult TlkSymGetVariableCount(TlkSymbols* symbols, uint32_t* count);
TLK_API TlkResult TlkSymGetVariable(TlkSymbols* symbols, uint32_t index, TlkSymNode* node);

/* Enumerators of the enum type `typeId`: the name of `value`
 * (TLKSYM_E_NOT_FOUND when none has it), and the value of `name`
 * (TLKSYM_E_NOT_FOUND, the detail listing the names). TLKSYM_E_TYPE when
 * `typeId` is not an enum. */
TLK_API TlkResult TlkSymEnumName(TlkSymbols* symbols, uint32_t typeId, int64_t value, char* buffer,
                                 uint32_t size);
TLK_API TlkResult TlkSymEnumValue(TlkSymbols* symbols, uint32_t typeId, const char* name, int64_t* value);

/* The enumerator at `index` of the enum type `typeId`, in declaration order:
 * its name into `buffer` and its value. TLK_E_INVALIDARG past the last one
 * (so a caller lists them from 0 until then), TLKSYM_E_TYPE when `typeId` is
 * not an enum. */
TLK_API TlkResult TlkSymEnumGet(TlkSymbols* symbols, uint32_t typeId, uint32_t index, char* buffer,
                                uint32_t size, int64_t* value);

#ifdef __cplusplus
}
#endif

#endif /* TLKSYM_H */
