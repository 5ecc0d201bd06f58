/* Compiled as C11 by test_gentl_header: the declarations header must stand alone in C, with the record
 * layouts the consumers rely on. */
#include <stddef.h>

#include "vezer_izov/runtime/GenTL.h"

_Static_assert(sizeof(GC_ERROR) == 4 && sizeof(INFO_DATATYPE) == 4 && sizeof(bool8_t) == 1, "scalar sizes");
_Static_assert(sizeof(EVENT_NEW_BUFFER_DATA) == 16, "EVENT_NEW_BUFFER_DATA");
_Static_assert(sizeof(PORT_REGISTER_STACK_ENTRY) == 24, "PORT_REGISTER_STACK_ENTRY");
_Static_assert(sizeof(SINGLE_CHUNK_DATA) == 24, "SINGLE_CHUNK_DATA");
_Static_assert(sizeof(DS_BUFFER_INFO_STACKED) == 28, "DS_BUFFER_INFO_STACKED");
_Static_assert(offsetof(DS_BUFFER_INFO_STACKED, iResult) == 24, "DS_BUFFER_INFO_STACKED.iResult");
_Static_assert(sizeof(DS_BUFFER_PART_INFO_STACKED) == 32, "DS_BUFFER_PART_INFO_STACKED");
_Static_assert(offsetof(DS_BUFFER_PART_INFO_STACKED, iSize) == 24, "DS_BUFFER_PART_INFO_STACKED.iSize");
_Static_assert(GC_ERR_AMBIGUOUS == -1023 && INFO_DATATYPE_PTRDIFF == 14, "values");

/* Every entry point is declared with its pointer type. */
#define CHECK_POINTER_TYPE(name, params, args) static P##name const check_##name = name;
GENTL_FUNCTION_TABLE(CHECK_POINTER_TYPE)

int gentl_header_c11_anchor(void)
{
    return (check_GCGetInfo != 0) + (check_DSGetBufferSegmentInfo != 0);
}
