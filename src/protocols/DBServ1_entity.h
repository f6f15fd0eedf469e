// Entities on the DBServ1 wire: an entity array (`korva_entity_array` of the
// front end's requests, `entity_array` of replies and of Push) and the
// entities and named items it holds. Construction, copying and release are
// the entity model's own (TCS_ENTITY, TCS_ENTITY_ARRAY).
//
// Wire form: the array is its `count`, the literal list tag 22 with the
// count again and one tag-23 record per entity. An entity is `tcs_id`,
// `parent_tcs_id` (TCS_ID bodies), `update`, `death`, then its bool,
// uint32, string, TCS_ID and uint64 items in this order, each list as its
// count field, tag 22 and one tag-23 record {name, value} per item. A uint64
// item's value follows the message's word order. Main thread only.
#pragma once

#include <cstdint>

#include "shared/stp_transport/STPLog.h"
#include "shared/stp_transport/STPMessage.h"
#include "tcserv/tcs_entity.h"

// "{count:0x1 entities:{tcs_id:(0x0000001f, Thread) parent_tcs_id:... }, }"
void tcs_entity_array_log(const TCS_ENTITY_ARRAY& array, STPLog& log);
void tcs_entity_array_write(const TCS_ENTITY_ARRAY& array, STPMessage& m);
// Replaces the array's entities with those read. Counts are bounded by the
// bytes left in the message before anything is allocated, and `count` and
// every item count end up equal to the elements really read; slots fields
// stay 0 (storage exactly full).
void tcs_entity_array_read(TCS_ENTITY_ARRAY* array, STPMessage& m, const int32_t* peer);

void tcs_entity_log(const TCS_ENTITY& entity, STPLog& log);
void tcs_entity_write(const TCS_ENTITY& entity, STPMessage& m);
// Into a default entity (no items).
void tcs_entity_read(TCS_ENTITY* entity, STPMessage& m, const int32_t* peer);
