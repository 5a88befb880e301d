/*
 * octdb host SDK.
 *
 * The add-on is a shared library (octdb.dll on 32-bit Windows, liboctdb.so on
 * Linux) that a data-gateway host loads and drives through five exported
 * functions. This header is everything a host needs: the text and result
 * types, the records that cross the boundary, the host callback table and the
 * five exports. It is plain C and can be included from C and C++.
 *
 * Texts are zero-terminated UTF-16 (OCTCHAR). Results are 0 (OCT_OK) or
 * 0x80004005 (OCT_E_FAIL). The records are laid out byte for byte as the
 * 32-bit Windows ABI defines them; a 64-bit build gives the same structs
 * their natural layout.
 */
#ifndef OCTDB_OCTDB_H_
#define OCTDB_OCTDB_H_

#include <stddef.h>
#include <stdint.h>

#include "octdb/oleauto.h" /* VARIANT, FILETIME (the system's on Windows) */

#if defined(_WIN32)
typedef wchar_t OCTCHAR;
#define OCTTEXT(s) L##s
#else
#ifndef __cplusplus
#include <uchar.h>
#endif
typedef char16_t OCTCHAR;
#define OCTTEXT(s) u##s
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define OCT_CALL __stdcall
#else
#define OCT_CALL
#endif

typedef void* OCTHANDLE;
typedef int32_t OCTRESULT;

#define OCT_OK ((OCTRESULT)0)
#define OCT_E_FAIL ((OCTRESULT)0x80004005)

/* Trace levels of hostTrace. */
#define OCT_TRACE_ERROR 0u
#define OCT_TRACE_WARNING 1u
#define OCT_TRACE_INFO 2u
#define OCT_TRACE_DETAIL 3u

#ifdef __cplusplus
extern "C" {
#endif

/* One item of the host that a task uses. */
typedef struct OCTItem {
  void* hostContext;                   /* not read by the add-on */
  const OCTCHAR* subscriptionItemName; /* may be null */
  const OCTCHAR* itemId;               /* may be null */
  uint32_t hostData[3];                /* not read; copied along */
} OCTItem;                             /* 24 bytes on 32-bit */

/* One trigger of a task, given to OCTAddTask. */
typedef struct OCTTriggerDef {
  uint32_t triggerKey;           /* 0: no trigger item is created */
  const OCTCHAR* triggerConfig;  /* the trigger's own configuration lines */
  const OCTItem* item;           /* the item it belongs to, or null */
} OCTTriggerDef;                 /* 12 bytes on 32-bit */

/* One value of an item. */
typedef struct OCTItemValue {
  VARIANT* value;      /* a separate VARIANT block */
  uint16_t quality;    /* OPC data-access quality word */
  uint16_t padding;    /* not read, not copied */
  FILETIME timestamp;  /* UTC, 100 ns since 1601; 0 = no timestamp */
} OCTItemValue;        /* 16 bytes on 32-bit */

/* A block of item data: count entries of items and values. */
typedef struct OCTItemValues {
  int32_t count;          /* 0 or less: no entries */
  OCTItem* items;
  OCTItemValue* values;
  uint32_t* reserved;     /* count elements, never read by the add-on */
} OCTItemValues;          /* 16 bytes on 32-bit */

/* One firing, given to OCTFireTrigger. */
typedef struct OCTTriggerRecord {
  uint8_t triggerType;
  uint8_t hostReserved[3];
  uint32_t triggerContext;      /* passed to every hostEvaluateCondition */
  OCTItemValues* dataChanged;   /* owned by the host */
  /* a host may follow this with data of its own */
} OCTTriggerRecord;             /* the first 12 bytes on 32-bit */

/* The host's callbacks; copied whole by the first OCTInitialize. */
typedef struct HostCallbackTable {
  void* unused0;
  void* unused1;
  void(OCT_CALL* hostTrace)(OCTHANDLE task, uint32_t level,
                            const OCTCHAR* text);
  void*(OCT_CALL* hostAlloc)(uint32_t size);
  void(OCT_CALL* hostFree)(void* block);
  int32_t(OCT_CALL* hostEvaluateCondition)(uint32_t taskSlot,
                                           uint32_t triggerContext,
                                           const OCTCHAR* conditionName,
                                           OCTItemValues* values);
  int32_t(OCT_CALL* hostResolvePlaceholder)(uint32_t taskSlot,
                                            OCTTriggerRecord* trigger,
                                            const OCTCHAR* placeholder,
                                            OCTItemValues** valuesOut,
                                            int32_t* fanOutOut);
  void* unused7;
  void* unused8;
  void* unused9;
  void* unused10;
  void(OCT_CALL* hostGetStoreFolder)(OCTCHAR** folderOut);
  void* unused12;
  void* unused13;
  void* unused14;
  void* unused15;
  void* unused16;
  void* unused17;
  void* unused18;
  void* unused19;
  void* unused20;
} HostCallbackTable; /* 21 pointers: 84 bytes on 32-bit */

#if defined(OCTDB_BUILDING_LIBRARY)
#if defined(_WIN32)
#define OCT_EXPORT
#else
#define OCT_EXPORT __attribute__((visibility("default")))
#endif
#else
#define OCT_EXPORT
#endif

OCT_EXPORT OCTRESULT OCT_CALL OCTInitialize(const HostCallbackTable* table);
OCT_EXPORT OCTRESULT OCT_CALL OCTTerminate(void);
OCT_EXPORT OCTRESULT OCT_CALL OCTAddTask(OCTHANDLE taskHandle,
                                         const OCTCHAR* configText,
                                         uint32_t triggerCount,
                                         const OCTTriggerDef* triggers,
                                         uint32_t itemCount, OCTItem* items,
                                         uint32_t* slotOut,
                                         uint32_t** triggerKeysOut,
                                         OCTItem*** itemRefsOut);
OCT_EXPORT OCTRESULT OCT_CALL OCTRemoveTask(OCTHANDLE taskHandle);
OCT_EXPORT OCTRESULT OCT_CALL OCTFireTrigger(uint32_t taskSlot,
                                             uint32_t triggerKey,
                                             OCTTriggerRecord* trigger);

/* Function pointer types, for hosts that load the library at run time. */
typedef OCTRESULT(OCT_CALL* OCTInitializeFn)(const HostCallbackTable*);
typedef OCTRESULT(OCT_CALL* OCTTerminateFn)(void);
typedef OCTRESULT(OCT_CALL* OCTAddTaskFn)(OCTHANDLE, const OCTCHAR*, uint32_t,
                                          const OCTTriggerDef*, uint32_t,
                                          OCTItem*, uint32_t*, uint32_t**,
                                          OCTItem***);
typedef OCTRESULT(OCT_CALL* OCTRemoveTaskFn)(OCTHANDLE);
typedef OCTRESULT(OCT_CALL* OCTFireTriggerFn)(uint32_t, uint32_t,
                                              OCTTriggerRecord*);

#ifdef __cplusplus
}
#endif

/* The 32-bit layout is part of the contract: check every size and offset. */
#if defined(_WIN32) && !defined(_WIN64)
#ifdef __cplusplus
#define OCT_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define OCT_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
OCT_STATIC_ASSERT(sizeof(OCTCHAR) == 2, "OCTCHAR is a UTF-16 unit");
OCT_STATIC_ASSERT(sizeof(VARIANT) == 16, "VARIANT is 16 bytes");
OCT_STATIC_ASSERT(sizeof(FILETIME) == 8, "FILETIME is 8 bytes");
OCT_STATIC_ASSERT(sizeof(OCTItem) == 24, "OCTItem is 24 bytes");
OCT_STATIC_ASSERT(offsetof(OCTItem, subscriptionItemName) == 4, "OCTItem");
OCT_STATIC_ASSERT(offsetof(OCTItem, itemId) == 8, "OCTItem");
OCT_STATIC_ASSERT(offsetof(OCTItem, hostData) == 12, "OCTItem");
OCT_STATIC_ASSERT(sizeof(OCTTriggerDef) == 12, "OCTTriggerDef is 12 bytes");
OCT_STATIC_ASSERT(offsetof(OCTTriggerDef, triggerConfig) == 4, "OCTTriggerDef");
OCT_STATIC_ASSERT(offsetof(OCTTriggerDef, item) == 8, "OCTTriggerDef");
OCT_STATIC_ASSERT(sizeof(OCTItemValue) == 16, "OCTItemValue is 16 bytes");
OCT_STATIC_ASSERT(offsetof(OCTItemValue, quality) == 4, "OCTItemValue");
OCT_STATIC_ASSERT(offsetof(OCTItemValue, padding) == 6, "OCTItemValue");
OCT_STATIC_ASSERT(offsetof(OCTItemValue, timestamp) == 8, "OCTItemValue");
OCT_STATIC_ASSERT(sizeof(OCTItemValues) == 16, "OCTItemValues is 16 bytes");
OCT_STATIC_ASSERT(offsetof(OCTItemValues, items) == 4, "OCTItemValues");
OCT_STATIC_ASSERT(offsetof(OCTItemValues, values) == 8, "OCTItemValues");
OCT_STATIC_ASSERT(offsetof(OCTItemValues, reserved) == 12, "OCTItemValues");
OCT_STATIC_ASSERT(sizeof(OCTTriggerRecord) == 12, "OCTTriggerRecord head");
OCT_STATIC_ASSERT(offsetof(OCTTriggerRecord, triggerContext) == 4,
                  "OCTTriggerRecord");
OCT_STATIC_ASSERT(offsetof(OCTTriggerRecord, dataChanged) == 8,
                  "OCTTriggerRecord");
OCT_STATIC_ASSERT(sizeof(HostCallbackTable) == 84, "table is 84 bytes");
OCT_STATIC_ASSERT(offsetof(HostCallbackTable, hostTrace) == 8, "table");
OCT_STATIC_ASSERT(offsetof(HostCallbackTable, hostAlloc) == 12, "table");
OCT_STATIC_ASSERT(offsetof(HostCallbackTable, hostFree) == 16, "table");
OCT_STATIC_ASSERT(offsetof(HostCallbackTable, hostEvaluateCondition) == 20,
                  "table");
OCT_STATIC_ASSERT(offsetof(HostCallbackTable, hostResolvePlaceholder) == 24,
                  "table");
OCT_STATIC_ASSERT(offsetof(HostCallbackTable, hostGetStoreFolder) == 44,
                  "table");
#undef OCT_STATIC_ASSERT
#endif

#endif /* OCTDB_OCTDB_H_ */
