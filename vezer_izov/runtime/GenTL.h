/* GenTL 1.6 declarations of this producer: types, enumerations, records and the 64 entry points.
 * Usable from C (C99 and later) and C++.  Every enumeration type is a 32-bit signed integer so that
 * custom values from 1000 (and custom error codes from -10000) pass through unchanged. */
#ifndef VEZER_IZOV_RUNTIME_GENTL_H
#define VEZER_IZOV_RUNTIME_GENTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Linux has a single calling convention. */
#define GC_CALLTYPE
/* The library is built with hidden visibility; the entry points are the ones it exports. */
#if defined(__GNUC__)
#define GC_IMPORT_EXPORT __attribute__((visibility("default")))
#else
#define GC_IMPORT_EXPORT
#endif

/* One byte wide, so that C and C++ callers agree on the size whatever their own boolean type is.
   It is the type behind INFO_DATATYPE_BOOL8. */
typedef uint8_t bool8_t;

/* All handle types are the same void*, so the compiler accepts a DS_HANDLE where a DEV_HANDLE is
   expected. Only a check at run time can tell a wrong kind of handle. */
typedef void* TL_HANDLE;
typedef void* IF_HANDLE;
typedef void* DEV_HANDLE;
typedef void* DS_HANDLE;
/* DevGetPort yields one for the remote device. Since the types are identical, a module's own
   handle can also be passed as a port without a cast. */
typedef void* PORT_HANDLE;
typedef void* BUFFER_HANDLE;
/* Stands for whichever module handle is given to GCRegisterEvent as the source of an event. */
typedef void* EVENTSRC_HANDLE;
/* Obtained from GCRegisterEvent and used by the Event functions. GCUnregisterEvent does not take
   it: it names the registration by source and event type. */
typedef void* EVENT_HANDLE;

/* Being a void* constant, it compares with and assigns to every handle type above in C++ too,
   where void* does not convert to other pointer types. */
#define GENTL_INVALID_HANDLE ((void*)0)
/* The largest 64-bit value, for the uint64_t timeouts and for the number of buffers to acquire.
   Test for it before doing arithmetic: adding 10 to it wraps round to 9. */
#define GENTL_INFINITE 0xFFFFFFFFFFFFFFFFULL

/* Failures are negative and run without a gap from -1001 to -1023. ErrorCodeName compares with
   these values, so a new code also needs a row in its table if the log is to name it. */
enum GC_ERROR_LIST {
    /* The only value that LogErrorReport leaves out of the log. It is also the code of a thread
       with no recorded failure. */
    GC_ERR_SUCCESS = 0,
    GC_ERR_ERROR = -1001,
    GC_ERR_NOT_INITIALIZED = -1002,
    GC_ERR_NOT_IMPLEMENTED = -1003,
    GC_ERR_RESOURCE_IN_USE = -1004,
    GC_ERR_ACCESS_DENIED = -1005,
    GC_ERR_INVALID_HANDLE = -1006,
    GC_ERR_INVALID_ID = -1007,
    GC_ERR_NO_DATA = -1008,
    GC_ERR_INVALID_PARAMETER = -1009,
    GC_ERR_IO = -1010,
    GC_ERR_TIMEOUT = -1011,
    GC_ERR_ABORT = -1012,
    GC_ERR_INVALID_BUFFER = -1013,
    GC_ERR_NOT_AVAILABLE = -1014,
    GC_ERR_INVALID_ADDRESS = -1015,
    /* Concerns the size the caller passed in through piSize. The usual pattern is to ask with a
       null pBuffer first, allocate the size returned, and call again. */
    GC_ERR_BUFFER_TOO_SMALL = -1016,
    GC_ERR_INVALID_INDEX = -1017,
    GC_ERR_PARSING_CHUNK_DATA = -1018,
    GC_ERR_INVALID_VALUE = -1019,
    GC_ERR_RESOURCE_EXHAUSTED = -1020,
    GC_ERR_OUT_OF_MEMORY = -1021,
    GC_ERR_BUSY = -1022,
    /* ErrorCodeName has no row for this code, so a log line for it reads "Unknown error code",
       though the number is recorded and returned unchanged. */
    GC_ERR_AMBIGUOUS = -1023,
    /* Custom error codes grow downwards from here, unlike the custom commands, which grow upwards
       from 1000. So -10005 is a custom code and -1023 is a standard one. */
    GC_ERR_CUSTOM_ID = -10000
};
/* A fixed-width integer instead of the enumeration type, whose size is left to the compiler. It
   keeps the functions and packed records at four bytes and can carry a value such as -10005 that
   no enumerator names. The same holds for the other int32_t typedefs that follow an enumeration. */
typedef int32_t GC_ERROR;

/* Reported through piType to tell the caller how to read the bytes at pBuffer. The buffer itself
   carries no type, so type and size have to be taken together. */
enum INFO_DATATYPE_LIST {
    INFO_DATATYPE_UNKNOWN = 0,
    /* The size counts the terminating zero, so "abc" needs 4 bytes, not 3. */
    INFO_DATATYPE_STRING = 1,
    /* Strings stand one after another, each with its own zero, and one more zero ends the list.
       "ab" and "c" take 3 + 2 + 1 = 6 bytes. */
    INFO_DATATYPE_STRINGLIST = 2,
    INFO_DATATYPE_INT16 = 3,
    INFO_DATATYPE_UINT16 = 4,
    INFO_DATATYPE_INT32 = 5,
    INFO_DATATYPE_UINT32 = 6,
    INFO_DATATYPE_INT64 = 7,
    INFO_DATATYPE_UINT64 = 8,
    INFO_DATATYPE_FLOAT64 = 9,
    /* Pointer, size_t and ptrdiff_t values have the width of the build: 8 bytes in a 64-bit
       process, 4 in a 32-bit one. Unlike the integer types above, their size must not be
       hard-coded. */
    INFO_DATATYPE_PTR = 10,
    INFO_DATATYPE_BOOL8 = 11,
    INFO_DATATYPE_SIZET = 12,
    /* Raw bytes that may contain zeros, so the length comes from the reported size and never from
       a string function. */
    INFO_DATATYPE_BUFFER = 13,
    INFO_DATATYPE_PTRDIFF = 14,
    /* Values from here up belong to the producer, and the numbers between the last standard one
       and 999 stay free for the standard. The CUSTOM_ID entries of the other enumerations work in
       the same way. */
    INFO_DATATYPE_CUSTOM_ID = 1000
};
typedef int32_t INFO_DATATYPE;

/* ASCII text is valid UTF-8 as well, but not the reverse. With UTF-8 a character may take several
   bytes, so string sizes count bytes and not characters. */
enum TL_CHAR_ENCODING_LIST { TL_CHAR_ENCODING_ASCII = 0, TL_CHAR_ENCODING_UTF8 = 1 };
typedef int32_t TL_CHAR_ENCODING;

/* Used by both GCGetInfo, which needs no open system, and TLGetInfo, which takes a TL_HANDLE. */
enum TL_INFO_CMD_LIST {
    TL_INFO_ID = 0,
    TL_INFO_VENDOR = 1,
    TL_INFO_MODEL = 2,
    TL_INFO_VERSION = 3,
    TL_INFO_TLTYPE = 4,
    TL_INFO_NAME = 5,
    TL_INFO_PATHNAME = 6,
    TL_INFO_DISPLAYNAME = 7,
    TL_INFO_CHAR_ENCODING = 8,
    /* Major and minor are separate so that they can be compared as numbers, major first. As text
       "1.10" would sort before "1.6", although it is the later version. */
    TL_INFO_GENTL_VER_MAJOR = 9,
    TL_INFO_GENTL_VER_MINOR = 10,
    TL_INFO_CUSTOM_ID = 1000
};
typedef int32_t TL_INFO_CMD;

/* Used by TLGetInterfaceInfo, which names the interface by its ID, and by IFGetInfo, which needs
   an open handle. Command numbers are not shared between families: 1 is the display name here but
   the vendor in TL_INFO_CMD_LIST, and the compiler does not notice a mix-up because both typedefs
   are int32_t. */
enum INTERFACE_INFO_CMD_LIST {
    INTERFACE_INFO_ID = 0,
    INTERFACE_INFO_DISPLAYNAME = 1,
    INTERFACE_INFO_TLTYPE = 2,
    INTERFACE_INFO_CUSTOM_ID = 1000
};
typedef int32_t INTERFACE_INFO_CMD;

/* What the caller asks for in IFOpenDevice. Despite the name these are plain values and not bits:
   NONE | READONLY gives 1 | 2 = 3, which is CONTROL. */
enum DEVICE_ACCESS_FLAGS_LIST {
    DEVICE_ACCESS_UNKNOWN = 0,
    DEVICE_ACCESS_NONE = 1,
    DEVICE_ACCESS_READONLY = 2,
    DEVICE_ACCESS_CONTROL = 3,
    DEVICE_ACCESS_EXCLUSIVE = 4,
    DEVICE_ACCESS_CUSTOM_ID = 1000
};
typedef int32_t DEVICE_ACCESS_FLAGS;

/* What is reported for DEVICE_INFO_ACCESS_STATUS. The numbering differs from the requested access
   above: 3 is CONTROL there and NOACCESS here, so the two cannot be converted by a cast. */
enum DEVICE_ACCESS_STATUS_LIST {
    DEVICE_ACCESS_STATUS_UNKNOWN = 0,
    DEVICE_ACCESS_STATUS_READWRITE = 1,
    DEVICE_ACCESS_STATUS_READONLY = 2,
    DEVICE_ACCESS_STATUS_NOACCESS = 3,
    DEVICE_ACCESS_STATUS_BUSY = 4,
    /* Devices already open have their own values. A test for readable devices that looks only for
       1 and 2 passes over those reported as 5 or 6. */
    DEVICE_ACCESS_STATUS_OPEN_READWRITE = 5,
    DEVICE_ACCESS_STATUS_OPEN_READONLY = 6,
    DEVICE_ACCESS_STATUS_CUSTOM_ID = 1000
};
typedef int32_t DEVICE_ACCESS_STATUS;

/* Used by IFGetDeviceInfo with a device ID, before the device is opened, and by DevGetInfo with an
   open handle. */
enum DEVICE_INFO_CMD_LIST {
    DEVICE_INFO_ID = 0,
    DEVICE_INFO_VENDOR = 1,
    DEVICE_INFO_MODEL = 2,
    DEVICE_INFO_TLTYPE = 3,
    DEVICE_INFO_DISPLAYNAME = 4,
    DEVICE_INFO_ACCESS_STATUS = 5,
    DEVICE_INFO_USER_DEFINED_NAME = 6,
    DEVICE_INFO_SERIAL_NUMBER = 7,
    DEVICE_INFO_VERSION = 8,
    /* Ticks per second of the clock behind the raw timestamps. At 125000000, 250 ticks are 2000
       ns. Multiplying ticks by 1000000000 before dividing overflows 64 bits after about 18.4
       billion ticks, roughly 147 seconds at that rate. */
    DEVICE_INFO_TIMESTAMP_FREQUENCY = 9,
    DEVICE_INFO_CUSTOM_ID = 1000
};
typedef int32_t DEVICE_INFO_CMD;

/* For DSStopAcquisition. The default lets a buffer that is being filled finish, while KILL stops
   without waiting for it. */
enum ACQ_STOP_FLAGS_LIST {
    ACQ_STOP_FLAGS_DEFAULT = 0,
    ACQ_STOP_FLAGS_KILL = 1,
    ACQ_STOP_FLAGS_CUSTOM_ID = 1000
};
typedef int32_t ACQ_STOP_FLAGS;

enum ACQ_START_FLAGS_LIST { ACQ_START_FLAGS_DEFAULT = 0, ACQ_START_FLAGS_CUSTOM_ID = 1000 };
typedef int32_t ACQ_START_FLAGS;

/* Operations of DSFlushQueue. The names give the source first and the destination second. The
   input side holds buffers waiting to be filled, the output side holds filled ones waiting for the
   host. */
enum ACQ_QUEUE_TYPE_LIST {
    ACQ_QUEUE_INPUT_TO_OUTPUT = 0,
    ACQ_QUEUE_OUTPUT_DISCARD = 1,
    /* Also takes back buffers that still wait in the output queue, so images not yet fetched are
       lost to the host. */
    ACQ_QUEUE_ALL_TO_INPUT = 2,
    /* Moves just the buffers that are in neither queue, which makes it fit for queuing everything
       after announcing and before the start. */
    ACQ_QUEUE_UNQUEUED_TO_INPUT = 3,
    /* Discarding empties the queues but leaves the buffers announced. DSRevokeBuffer is still
       needed to give up each one. */
    ACQ_QUEUE_ALL_DISCARD = 4,
    ACQ_QUEUE_CUSTOM_ID = 1000
};
typedef int32_t ACQ_QUEUE_TYPE;

enum STREAM_INFO_CMD_LIST {
    STREAM_INFO_ID = 0,
    STREAM_INFO_NUM_DELIVERED = 1,
    /* Counts frames lost because no buffer was queued to receive them. A rising value calls for
       more buffers or quicker requeuing by the host. */
    STREAM_INFO_NUM_UNDERRUN = 2,
    STREAM_INFO_NUM_ANNOUNCED = 3,
    /* Queued and awaiting delivery need not add up to the announced number. With 10 announced, 4
       queued and 3 awaiting, the other 3 are being filled or are in the host's hands. */
    STREAM_INFO_NUM_QUEUED = 4,
    STREAM_INFO_NUM_AWAIT_DELIVERY = 5,
    STREAM_INFO_NUM_STARTED = 6,
    STREAM_INFO_PAYLOAD_SIZE = 7,
    STREAM_INFO_IS_GRABBING = 8,
    /* Ask this before using STREAM_INFO_PAYLOAD_SIZE. When it is false the buffer size has to come
       from the remote device's own features instead. */
    STREAM_INFO_DEFINES_PAYLOADSIZE = 9,
    STREAM_INFO_TLTYPE = 10,
    STREAM_INFO_NUM_CHUNKS_MAX = 11,
    STREAM_INFO_BUF_ANNOUNCE_MIN = 12,
    /* Matters for memory the caller supplies to DSAnnounceBuffer. With an alignment of 64, address
       4160 fits (65 * 64) and 4170 does not. */
    STREAM_INFO_BUF_ALIGNMENT = 13,
    STREAM_INFO_FLOW_TABLE = 14,
    STREAM_INFO_GENDC_PREFETCH_DESCRIPTOR = 15,
    STREAM_INFO_CUSTOM_ID = 1000
};
typedef int32_t STREAM_INFO_CMD;

/* Used one at a time by DSGetBufferInfo, or several in one call through DS_BUFFER_INFO_STACKED.
   Most describe the last fill, so they should be read before the buffer is queued again. */
enum BUFFER_INFO_CMD_LIST {
    BUFFER_INFO_BASE = 0,
    BUFFER_INFO_SIZE = 1,
    /* Gives back the pPrivate pointer from the announcement. The new-buffer event carries the same
       pointer as pUserPointer, so the host can find its own object without a lookup. */
    BUFFER_INFO_USER_PTR = 2,
    BUFFER_INFO_TIMESTAMP = 3,
    BUFFER_INFO_NEW_DATA = 4,
    BUFFER_INFO_IS_QUEUED = 5,
    BUFFER_INFO_IS_ACQUIRING = 6,
    /* A delivered buffer can still lack data. Check this before processing, because the missing
       places may hold bytes from an earlier frame. */
    BUFFER_INFO_IS_INCOMPLETE = 7,
    BUFFER_INFO_TLTYPE = 8,
    BUFFER_INFO_SIZE_FILLED = 9,
    BUFFER_INFO_WIDTH = 10,
    BUFFER_INFO_HEIGHT = 11,
    BUFFER_INFO_XOFFSET = 12,
    BUFFER_INFO_YOFFSET = 13,
    BUFFER_INFO_XPADDING = 14,
    BUFFER_INFO_YPADDING = 15,
    BUFFER_INFO_FRAMEID = 16,
    BUFFER_INFO_IMAGEPRESENT = 17,
    /* Distance of the image from BUFFER_INFO_BASE. The first pixel is not necessarily at the start
       of the buffer. */
    BUFFER_INFO_IMAGEOFFSET = 18,
    BUFFER_INFO_PAYLOADTYPE = 19,
    BUFFER_INFO_PIXELFORMAT = 20,
    /* The pixel format number has a meaning only together with its namespace, so the two are read
       as a pair. */
    BUFFER_INFO_PIXELFORMAT_NAMESPACE = 21,
    /* Can be smaller than BUFFER_INFO_HEIGHT when the frame ended early, so loops over lines
       should use this value. */
    BUFFER_INFO_DELIVERED_IMAGEHEIGHT = 22,
    BUFFER_INFO_DELIVERED_CHUNKPAYLOADSIZE = 23,
    BUFFER_INFO_CHUNKLAYOUTID = 24,
    BUFFER_INFO_FILENAME = 25,
    BUFFER_INFO_PIXEL_ENDIANNESS = 26,
    /* Three sizes are easily confused: SIZE is the memory, DATA_SIZE what the source meant to
       send, SIZE_FILLED what arrived. With 1000000, 800000 and 640000 the buffer was large enough,
       but 160000 bytes are missing. */
    BUFFER_INFO_DATA_SIZE = 27,
    /* Already in nanoseconds, whereas BUFFER_INFO_TIMESTAMP is in device ticks and needs the
       timestamp frequency. */
    BUFFER_INFO_TIMESTAMP_NS = 28,
    /* Tells of a payload that did not fit the announced memory. Requeuing the same buffer cannot
       help: a larger one has to be announced. */
    BUFFER_INFO_DATA_LARGER_THAN_BUFFER = 29,
    BUFFER_INFO_CONTAINS_CHUNKDATA = 30,
    /* True for a buffer made of several memory segments. These are then read through
       DSGetNumBufferSegments and DSGetBufferSegmentInfo, since one base address cannot describe
       them. */
    BUFFER_INFO_IS_COMPOSITE = 31,
    BUFFER_INFO_CUSTOM_ID = 1000
};
typedef int32_t BUFFER_INFO_CMD;

/* Queries on one part of a buffer, with an index from 0 to one less than the count of
   DSGetNumBufferParts. The numbers differ from the whole-buffer commands: width is 5 here and 10
   there. */
enum BUFFER_PART_INFO_CMD_LIST {
    BUFFER_PART_INFO_BASE = 0,
    BUFFER_PART_INFO_DATA_SIZE = 1,
    BUFFER_PART_INFO_DATA_TYPE = 2,
    BUFFER_PART_INFO_DATA_FORMAT = 3,
    BUFFER_PART_INFO_DATA_FORMAT_NAMESPACE = 4,
    BUFFER_PART_INFO_WIDTH = 5,
    BUFFER_PART_INFO_HEIGHT = 6,
    BUFFER_PART_INFO_XOFFSET = 7,
    BUFFER_PART_INFO_YOFFSET = 8,
    BUFFER_PART_INFO_XPADDING = 9,
    BUFFER_PART_INFO_SOURCE_ID = 10,
    BUFFER_PART_INFO_DELIVERED_IMAGEHEIGHT = 11,
    BUFFER_PART_INFO_REGION_ID = 12,
    BUFFER_PART_INFO_DATA_PURPOSE_ID = 13,
    BUFFER_PART_INFO_CUSTOM_ID = 1000
};
typedef int32_t BUFFER_PART_INFO_CMD;

/* Decides how the rest of the buffer is to be read: width, height and pixel format mean something
   for an image but not for a file. */
enum PAYLOADTYPE_INFO_IDS {
    PAYLOAD_TYPE_UNKNOWN = 0,
    PAYLOAD_TYPE_IMAGE = 1,
    PAYLOAD_TYPE_RAW_DATA = 2,
    PAYLOAD_TYPE_FILE = 3,
    PAYLOAD_TYPE_CHUNK_DATA = 4,
    PAYLOAD_TYPE_JPEG = 5,
    PAYLOAD_TYPE_JPEG2000 = 6,
    PAYLOAD_TYPE_H264 = 7,
    PAYLOAD_TYPE_CHUNK_ONLY = 8,
    PAYLOAD_TYPE_DEVICE_SPECIFIC = 9,
    /* The images are described part by part, so the host reads the part count and then asks with
       BUFFER_PART_INFO_CMD. */
    PAYLOAD_TYPE_MULTI_PART = 10,
    PAYLOAD_TYPE_GENDC = 11,
    PAYLOAD_TYPE_CUSTOM_ID = 1000
};
typedef int32_t PAYLOADTYPE_INFO_ID;

/* Names the numbering scheme a pixel format value belongs to. Equal numbers from different
   namespaces need not mean the same format. */
enum PIXELFORMAT_NAMESPACE_IDS {
    PIXELFORMAT_NAMESPACE_UNKNOWN = 0,
    PIXELFORMAT_NAMESPACE_GEV = 1,
    PIXELFORMAT_NAMESPACE_IIDC = 2,
    PIXELFORMAT_NAMESPACE_PFNC_16BIT = 3,
    PIXELFORMAT_NAMESPACE_PFNC_32BIT = 4,
    PIXELFORMAT_NAMESPACE_CUSTOM_ID = 1000
};
typedef int32_t PIXELFORMAT_NAMESPACE_ID;

/* Byte order of pixels wider than one byte. The value 0x0123 is stored as 23 01 in little endian
   and as 01 23 in big endian, and 8-bit pixels are not affected. This list has no custom range. */
enum PIXELENDIANNESS_IDS { PIXELENDIANNESS_UNKNOWN = 0, PIXELENDIANNESS_LITTLE = 1, PIXELENDIANNESS_BIG = 2 };
typedef int32_t PIXELENDIANNESS_ID;

/* Each plane of a planar image is a part of its own, so a triplanar image has to be put together
   from three parts. The 3D values 5 to 8 repeat the 2D values 1 to 4 in the same order, shifted by
   4. */
enum PARTDATATYPE_IDS {
    PART_DATATYPE_UNKNOWN = 0,
    PART_DATATYPE_2D_IMAGE = 1,
    PART_DATATYPE_2D_PLANE_BIPLANAR = 2,
    PART_DATATYPE_2D_PLANE_TRIPLANAR = 3,
    PART_DATATYPE_2D_PLANE_QUADPLANAR = 4,
    PART_DATATYPE_3D_IMAGE = 5,
    PART_DATATYPE_3D_PLANE_BIPLANAR = 6,
    PART_DATATYPE_3D_PLANE_TRIPLANAR = 7,
    PART_DATATYPE_3D_PLANE_QUADPLANAR = 8,
    PART_DATATYPE_CONFIDENCE_MAP = 9,
    PART_DATATYPE_JPEG = 10,
    PART_DATATYPE_JPEG2000 = 11,
    PART_DATATYPE_CUSTOM_ID = 1000
};
typedef int32_t PARTDATATYPE_ID;

enum PORT_INFO_CMD_LIST {
    PORT_INFO_ID = 0,
    PORT_INFO_VENDOR = 1,
    PORT_INFO_MODEL = 2,
    PORT_INFO_TLTYPE = 3,
    PORT_INFO_MODULE = 4,
    /* Byte order is answered by two separate yes/no queries. It decides how register bytes are
       read: 00 00 01 00 is 65536 in little endian and 256 in big endian. */
    PORT_INFO_LITTLE_ENDIAN = 5,
    PORT_INFO_BIG_ENDIAN = 6,
    /* Access is likewise spread over four yes/no queries: readable, writable, not available and
       not implemented. No single command returns a combined mode. */
    PORT_INFO_ACCESS_READ = 7,
    PORT_INFO_ACCESS_WRITE = 8,
    PORT_INFO_ACCESS_NA = 9,
    PORT_INFO_ACCESS_NI = 10,
    PORT_INFO_VERSION = 11,
    PORT_INFO_PORTNAME = 12,
    PORT_INFO_CUSTOM_ID = 1000
};
typedef int32_t PORT_INFO_CMD;

/* Tells where the description file is fetched from. LOCAL means the port's own register space,
   read with GCReadPort, while the others lie outside the device. */
enum URL_SCHEME_IDS {
    URL_SCHEME_LOCAL = 0,
    URL_SCHEME_HTTP = 1,
    URL_SCHEME_FILE = 2,
    URL_SCHEME_CUSTOM_ID = 1000
};
typedef int32_t URL_SCHEME_ID;

/* For GCGetPortURLInfo, which takes an index below the count from GCGetNumPortURLs. It returns the
   pieces separately, so the host need not take apart the text that GCGetPortURL gives. */
enum URL_INFO_CMD_LIST {
    URL_INFO_URL = 0,
    URL_INFO_SCHEMA_VER_MAJOR = 1,
    URL_INFO_SCHEMA_VER_MINOR = 2,
    URL_INFO_FILE_VER_MAJOR = 3,
    URL_INFO_FILE_VER_MINOR = 4,
    URL_INFO_FILE_VER_SUBMINOR = 5,
    /* A SHA-1 digest is 20 raw bytes and can contain zeros, so it must not be treated as a string. */
    URL_INFO_FILE_SHA1_HASH = 6,
    /* Address and size together describe the block to read for the LOCAL scheme. For a file on
       disk or on a web server they have no use. */
    URL_INFO_FILE_REGISTER_ADDRESS = 7,
    URL_INFO_FILE_SIZE = 8,
    URL_INFO_SCHEME = 9,
    URL_INFO_FILENAME = 10,
    URL_INFO_CUSTOM_ID = 1000
};
typedef int32_t URL_INFO_CMD;

/* Passed to GCRegisterEvent and again to GCUnregisterEvent. Source and type together identify a
   registration, so one source cannot hold two separate registrations of one type. */
enum EVENT_TYPE_LIST {
    EVENT_ERROR = 0,
    /* Registered on a data stream. EventGetData then fills an EVENT_NEW_BUFFER_DATA for each
       buffer delivered. */
    EVENT_NEW_BUFFER = 1,
    EVENT_FEATURE_INVALIDATE = 2,
    EVENT_FEATURE_CHANGE = 3,
    EVENT_REMOTE_DEVICE = 4,
    EVENT_MODULE = 5,
    EVENT_CUSTOM_ID = 1000
};
typedef int32_t EVENT_TYPE;

/* Commands for EventGetInfo about the event object itself. Some names lack the INFO part, but they
   are not event types: EVENT_NUM_IN_QUEUE and EVENT_NEW_BUFFER are both 1. */
enum EVENT_INFO_CMD_LIST {
    EVENT_EVENT_TYPE = 0,
    EVENT_NUM_IN_QUEUE = 1,
    EVENT_NUM_FIRED = 2,
    /* Largest block EventGetData can return, where EVENT_INFO_DATA_SIZE_MAX is the limit for the
       value taken out of it. Asking for both once lets a waiting loop reuse its buffers without
       allocating. */
    EVENT_SIZE_MAX = 3,
    EVENT_INFO_DATA_SIZE_MAX = 4,
    EVENT_INFO_CUSTOM_ID = 1000
};
typedef int32_t EVENT_INFO_CMD;

/* Commands for EventGetDataInfo, which works on bytes already fetched. EventGetData has to run
   first, and its output is passed in as pInBuffer with the size it returned. */
enum EVENT_DATA_INFO_CMD_LIST {
    EVENT_DATA_ID = 0,
    EVENT_DATA_VALUE = 1,
    EVENT_DATA_NUMID = 2,
    EVENT_DATA_CUSTOM_ID = 1000
};
typedef int32_t EVENT_DATA_INFO_CMD;

enum FLOW_INFO_CMD_LIST { FLOW_INFO_SIZE = 0, FLOW_INFO_CUSTOM_ID = 1000 };
typedef int32_t FLOW_INFO_CMD;

/* Queries on one segment of a composite buffer. Base and size are given per segment, as the
   segments need not be adjacent in memory. */
enum SEGMENT_INFO_CMD_LIST {
    SEGMENT_INFO_BASE = 0,
    SEGMENT_INFO_SIZE = 1,
    SEGMENT_INFO_IS_INCOMPLETE = 2,
    SEGMENT_INFO_SIZE_FILLED = 3,
    SEGMENT_INFO_DATA_SIZE = 4,
    SEGMENT_INFO_CUSTOM_ID = 1000
};
typedef int32_t SEGMENT_INFO_CMD;

/* Records cross the library boundary byte for byte: no padding. */
#pragma pack(push, 1)

typedef struct S_EVENT_NEW_BUFFER {
    /* The handle to pass to DSGetBufferInfo, and to DSQueueBuffer once the host is done with the
       data. */
    BUFFER_HANDLE BufferHandle;
    void* pUserPointer;
} EVENT_NEW_BUFFER_DATA;

typedef struct S_PORT_REGISTER_STACK_ENTRY {
    uint64_t Address;
    /* One record serves both directions: GCReadPortStacked writes to this memory and
       GCWritePortStacked reads from it. The caller provides it for each entry, with at least Size
       bytes. */
    void* pBuffer;
    size_t Size;
} PORT_REGISTER_STACK_ENTRY;

typedef struct S_SINGLE_CHUNK_DATA {
    uint64_t ChunkID;
    /* Offset of the chunk's data from the start of the buffer, as a signed type. Base plus offset
       gives the first byte, and offset plus ChunkLength must stay within the filled size. */
    ptrdiff_t ChunkOffset;
    size_t ChunkLength;
} SINGLE_CHUNK_DATA;

/* With 8-byte pointers an entry takes 4 + 4 + 8 + 8 + 4 = 28 bytes. Natural alignment would pad it
   to 32 and move every entry after the first. Entry 1 has its pBuffer at byte 36, which is not a
   multiple of 8, so use the members through the struct and not through pointers to them. */
typedef struct S_DS_BUFFER_INFO_STACKED {
    BUFFER_INFO_CMD iInfoCmd;
    INFO_DATATYPE iType;
    void* pBuffer;
    size_t iSize;
    /* Each entry has its own result, so one query can fail while the others succeed. Callers check
       it for each entry as well as the return value of the call. */
    GC_ERROR iResult;
} DS_BUFFER_INFO_STACKED;

/* The members stand in another order than in DS_BUFFER_INFO_STACKED, with iResult before iType, so
   neither record can be read as the other. Four 4-byte fields and two 8-byte ones give 32 bytes in
   a 64-bit process. */
typedef struct S_DS_BUFFER_PART_INFO_STACKED {
    uint32_t iPartIndex;
    BUFFER_PART_INFO_CMD iInfoCmd;
    /* Stands among the inputs, but is filled in by the call, as is iType. */
    GC_ERROR iResult;
    INFO_DATATYPE iType;
    void* pBuffer;
    size_t iSize;
} DS_BUFFER_PART_INFO_STACKED;

#pragma pack(pop)

/* The 64 entry points, in the order of the standard's function table.  Each row gives the name, the
 * parameter list and the argument list, so that forwarding layers are generated from the same table:
 *   X(name, (typed parameters), (argument names)) */
#define GENTL_FUNCTION_TABLE(X)                                                                              \
    X(GCGetInfo, (TL_INFO_CMD iInfoCmd, INFO_DATATYPE * piType, void* pBuffer, size_t* piSize),              \
      (iInfoCmd, piType, pBuffer, piSize))                                                                   \
    X(GCGetLastError, (GC_ERROR * piErrorCode, char* sErrText, size_t* piSize),                              \
      (piErrorCode, sErrText, piSize))                                                                       \
    X(GCInitLib, (void), ())                                                                                 \
    X(GCCloseLib, (void), ())                                                                                \
    X(GCReadPort, (PORT_HANDLE hPort, uint64_t iAddress, void* pBuffer, size_t* piSize),                     \
      (hPort, iAddress, pBuffer, piSize))                                                                    \
    X(GCWritePort, (PORT_HANDLE hPort, uint64_t iAddress, const void* pBuffer, size_t* piSize),              \
      (hPort, iAddress, pBuffer, piSize))                                                                    \
    X(GCGetPortURL, (PORT_HANDLE hPort, char* sURL, size_t* piSize), (hPort, sURL, piSize))                  \
    X(GCGetPortInfo,                                                                                         \
      (PORT_HANDLE hPort, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE * piType, void* pBuffer, size_t* piSize),    \
      (hPort, iInfoCmd, piType, pBuffer, piSize))                                                            \
    X(GCRegisterEvent, (EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID, EVENT_HANDLE * phEvent),             \
      (hEventSrc, iEventID, phEvent))                                                                        \
    X(GCUnregisterEvent, (EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID), (hEventSrc, iEventID))            \
    X(EventGetData, (EVENT_HANDLE hEvent, void* pBuffer, size_t* piSize, uint64_t iTimeout),                 \
      (hEvent, pBuffer, piSize, iTimeout))                                                                   \
    X(EventGetDataInfo,                                                                                      \
      (EVENT_HANDLE hEvent, const void* pInBuffer, size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,             \
       INFO_DATATYPE* piType, void* pBuffer, size_t* piSize),                                                \
      (hEvent, pInBuffer, iInSize, iInfoCmd, piType, pBuffer, piSize))                                       \
    X(EventGetInfo,                                                                                          \
      (EVENT_HANDLE hEvent, EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE * piType, void* pBuffer, size_t* piSize), \
      (hEvent, iInfoCmd, piType, pBuffer, piSize))                                                           \
    X(EventFlush, (EVENT_HANDLE hEvent), (hEvent))                                                           \
    X(EventKill, (EVENT_HANDLE hEvent), (hEvent))                                                            \
    X(TLOpen, (TL_HANDLE * phTL), (phTL))                                                                    \
    X(TLClose, (TL_HANDLE hTL), (hTL))                                                                       \
    X(TLGetInfo,                                                                                             \
      (TL_HANDLE hTL, TL_INFO_CMD iInfoCmd, INFO_DATATYPE * piType, void* pBuffer, size_t* piSize),          \
      (hTL, iInfoCmd, piType, pBuffer, piSize))                                                              \
    X(TLGetNumInterfaces, (TL_HANDLE hTL, uint32_t * piNumIfaces), (hTL, piNumIfaces))                       \
    X(TLGetInterfaceID, (TL_HANDLE hTL, uint32_t iIndex, char* sInterfaceID, size_t* piSize),                \
      (hTL, iIndex, sInterfaceID, piSize))                                                                   \
    X(TLGetInterfaceInfo,                                                                                    \
      (TL_HANDLE hTL, const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,              \
       void* pBuffer, size_t* piSize),                                                                       \
      (hTL, sIfaceID, iInfoCmd, piType, pBuffer, piSize))                                                    \
    X(TLOpenInterface, (TL_HANDLE hTL, const char* sIfaceID, IF_HANDLE* phIface), (hTL, sIfaceID, phIface))  \
    X(TLUpdateInterfaceList, (TL_HANDLE hTL, bool8_t * pbChanged, uint64_t iTimeout),                        \
      (hTL, pbChanged, iTimeout))                                                                            \
    X(IFClose, (IF_HANDLE hIface), (hIface))                                                                 \
    X(IFGetInfo,                                                                                             \
      (IF_HANDLE hIface, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE * piType, void* pBuffer,                 \
       size_t* piSize),                                                                                      \
      (hIface, iInfoCmd, piType, pBuffer, piSize))                                                           \
    X(IFGetNumDevices, (IF_HANDLE hIface, uint32_t * piNumDevices), (hIface, piNumDevices))                  \
    X(IFGetDeviceID, (IF_HANDLE hIface, uint32_t iIndex, char* sIDeviceID, size_t* piSize),                  \
      (hIface, iIndex, sIDeviceID, piSize))                                                                  \
    X(IFUpdateDeviceList, (IF_HANDLE hIface, bool8_t * pbChanged, uint64_t iTimeout),                        \
      (hIface, pbChanged, iTimeout))                                                                         \
    X(IFGetDeviceInfo,                                                                                       \
      (IF_HANDLE hIface, const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,             \
       void* pBuffer, size_t* piSize),                                                                       \
      (hIface, sDeviceID, iInfoCmd, piType, pBuffer, piSize))                                                \
    X(IFOpenDevice,                                                                                          \
      (IF_HANDLE hIface, const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlag, DEV_HANDLE* phDevice),        \
      (hIface, sDeviceID, iOpenFlag, phDevice))                                                              \
    X(DevGetPort, (DEV_HANDLE hDevice, PORT_HANDLE * phRemoteDevice), (hDevice, phRemoteDevice))             \
    X(DevGetNumDataStreams, (DEV_HANDLE hDevice, uint32_t * piNumDataStreams), (hDevice, piNumDataStreams))  \
    X(DevGetDataStreamID, (DEV_HANDLE hDevice, uint32_t iIndex, char* sDataStreamID, size_t* piSize),        \
      (hDevice, iIndex, sDataStreamID, piSize))                                                              \
    X(DevOpenDataStream, (DEV_HANDLE hDevice, const char* sDataStreamID, DS_HANDLE* phDataStream),           \
      (hDevice, sDataStreamID, phDataStream))                                                                \
    X(DevGetInfo,                                                                                            \
      (DEV_HANDLE hDevice, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE * piType, void* pBuffer, size_t* piSize), \
      (hDevice, iInfoCmd, piType, pBuffer, piSize))                                                          \
    X(DevClose, (DEV_HANDLE hDevice), (hDevice))                                                             \
    X(DSAnnounceBuffer,                                                                                      \
      (DS_HANDLE hDataStream, void* pBuffer, size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer),         \
      (hDataStream, pBuffer, iSize, pPrivate, phBuffer))                                                     \
    X(DSAllocAndAnnounceBuffer,                                                                              \
      (DS_HANDLE hDataStream, size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer),                        \
      (hDataStream, iSize, pPrivate, phBuffer))                                                              \
    X(DSFlushQueue, (DS_HANDLE hDataStream, ACQ_QUEUE_TYPE iOperation), (hDataStream, iOperation))           \
    X(DSStartAcquisition, (DS_HANDLE hDataStream, ACQ_START_FLAGS iStartFlags, uint64_t iNumToAcquire),      \
      (hDataStream, iStartFlags, iNumToAcquire))                                                             \
    X(DSStopAcquisition, (DS_HANDLE hDataStream, ACQ_STOP_FLAGS iStopFlags), (hDataStream, iStopFlags))      \
    X(DSGetInfo,                                                                                             \
      (DS_HANDLE hDataStream, STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE * piType, void* pBuffer,               \
       size_t* piSize),                                                                                      \
      (hDataStream, iInfoCmd, piType, pBuffer, piSize))                                                      \
    X(DSGetBufferID, (DS_HANDLE hDataStream, uint32_t iIndex, BUFFER_HANDLE * phBuffer),                     \
      (hDataStream, iIndex, phBuffer))                                                                       \
    X(DSClose, (DS_HANDLE hDataStream), (hDataStream))                                                       \
    X(DSRevokeBuffer, (DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, void** pBuffer, void** pPrivate),       \
      (hDataStream, hBuffer, pBuffer, pPrivate))                                                             \
    X(DSQueueBuffer, (DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer), (hDataStream, hBuffer))                 \
    X(DSGetBufferInfo,                                                                                       \
      (DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE * piType,       \
       void* pBuffer, size_t* piSize),                                                                       \
      (hDataStream, hBuffer, iInfoCmd, piType, pBuffer, piSize))                                             \
    X(GCGetNumPortURLs, (PORT_HANDLE hPort, uint32_t * piNumURLs), (hPort, piNumURLs))                       \
    X(GCGetPortURLInfo,                                                                                      \
      (PORT_HANDLE hPort, uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE * piType, void* pBuffer,  \
       size_t* piSize),                                                                                      \
      (hPort, iURLIndex, iInfoCmd, piType, pBuffer, piSize))                                                 \
    X(GCReadPortStacked, (PORT_HANDLE hPort, PORT_REGISTER_STACK_ENTRY * pEntries, size_t * piNumEntries),   \
      (hPort, pEntries, piNumEntries))                                                                       \
    X(GCWritePortStacked, (PORT_HANDLE hPort, PORT_REGISTER_STACK_ENTRY * pEntries, size_t * piNumEntries),  \
      (hPort, pEntries, piNumEntries))                                                                       \
    X(DSGetBufferChunkData,                                                                                  \
      (DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, SINGLE_CHUNK_DATA * pChunkData, size_t * piNumChunks),  \
      (hDataStream, hBuffer, pChunkData, piNumChunks))                                                       \
    X(IFGetParentTL, (IF_HANDLE hIface, TL_HANDLE * phSystem), (hIface, phSystem))                           \
    X(DevGetParentIF, (DEV_HANDLE hDevice, IF_HANDLE * phIface), (hDevice, phIface))                         \
    X(DSGetParentDev, (DS_HANDLE hDataStream, DEV_HANDLE * phDevice), (hDataStream, phDevice))               \
    X(DSGetNumBufferParts, (DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, uint32_t * piNumParts),            \
      (hDataStream, hBuffer, piNumParts))                                                                    \
    X(DSGetBufferPartInfo,                                                                                   \
      (DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, uint32_t iPartIndex, BUFFER_PART_INFO_CMD iInfoCmd,     \
       INFO_DATATYPE * piType, void* pBuffer, size_t* piSize),                                               \
      (hDataStream, hBuffer, iPartIndex, iInfoCmd, piType, pBuffer, piSize))                                 \
    X(DSAnnounceCompositeBuffer,                                                                             \
      (DS_HANDLE hDataStream, size_t iNumSegments, void** ppSegments, size_t* piSizes, void* pPrivate,       \
       BUFFER_HANDLE* phBuffer),                                                                             \
      (hDataStream, iNumSegments, ppSegments, piSizes, pPrivate, phBuffer))                                  \
    X(DSGetBufferInfoStacked,                                                                                \
      (DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, DS_BUFFER_INFO_STACKED * pInfoStacked,                  \
       size_t iNumInfos),                                                                                    \
      (hDataStream, hBuffer, pInfoStacked, iNumInfos))                                                       \
    X(DSGetBufferPartInfoStacked,                                                                            \
      (DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, DS_BUFFER_PART_INFO_STACKED * pInfoStacked,             \
       size_t iNumInfos),                                                                                    \
      (hDataStream, hBuffer, pInfoStacked, iNumInfos))                                                       \
    X(DSGetNumFlows, (DS_HANDLE hDataStream, uint32_t * piNumFlows), (hDataStream, piNumFlows))              \
    X(DSGetFlowInfo,                                                                                         \
      (DS_HANDLE hDataStream, uint32_t iFlowIndex, FLOW_INFO_CMD iInfoCmd, INFO_DATATYPE * piType,           \
       void* pBuffer, size_t* piSize),                                                                       \
      (hDataStream, iFlowIndex, iInfoCmd, piType, pBuffer, piSize))                                          \
    X(DSGetNumBufferSegments, (DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, uint32_t * piNumSegments),      \
      (hDataStream, hBuffer, piNumSegments))                                                                 \
    X(DSGetBufferSegmentInfo,                                                                                \
      (DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, uint32_t iSegmentIndex, SEGMENT_INFO_CMD iInfoCmd,      \
       INFO_DATATYPE * piType, void* pBuffer, size_t* piSize),                                               \
      (hDataStream, hBuffer, iSegmentIndex, iInfoCmd, piType, pBuffer, piSize))

/* Prototypes of the exported functions and pointer types for consumers that look them up by name
 * (PGCGetInfo for GCGetInfo, and so on). */
#define GENTL_DECLARE_FUNCTION(name, params, args) GC_IMPORT_EXPORT GC_ERROR GC_CALLTYPE name params;
/* The third argument, the list of names, is not needed for declarations. For GCInitLib the result
   is a typedef PGCInitLib for a function that takes (void) and returns GC_ERROR. */
#define GENTL_DECLARE_POINTER_TYPE(name, params, args) typedef GC_ERROR(GC_CALLTYPE* P##name) params;
/* One use of the table declares all the functions, each ended by the semicolon inside the helper
   macro. In C++ this stands within extern "C", so the exported symbols keep their plain names and
   a lookup of "GCInitLib" finds its function. The helpers have to stay defined until both uses are
   done. */
GENTL_FUNCTION_TABLE(GENTL_DECLARE_FUNCTION)
GENTL_FUNCTION_TABLE(GENTL_DECLARE_POINTER_TYPE)
#undef GENTL_DECLARE_FUNCTION
#undef GENTL_DECLARE_POINTER_TYPE

#ifdef __cplusplus
}
#endif

#endif /* VEZER_IZOV_RUNTIME_GENTL_H */
