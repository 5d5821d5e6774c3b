// Security of the sections an object creates.
//
// Sections are owner-only: created with mode 0600 under the user's own
// names, and joined only when they belong to the user and are closed to
// everyone else. The block keeps that rule for the object; a request to open
// sections to other accounts is recorded but not granted.
#ifndef VELK_REGION_SECURITY_H_
#define VELK_REGION_SECURITY_H_

#include <cstdint>

#include "platform/section.h"

namespace velk {

struct SectionSecurity {
  uint32_t sub_authority;  // the account group asked for
  uint32_t access_mask;    // the rights asked for
  platform::SectionAccess access;
};

// A block for the sections of one object, or null when none can be had (the
// sections then get the default rule, which is owner-only as well).
SectionSecurity* CreateSectionSecurity(uint32_t sub_authority, uint32_t access_mask);

// The rule to create and join sections with; null for a null block.
const platform::SectionAccess* GetSectionSecurityAttributes(const SectionSecurity* block);

// Frees the block: 1, or 0 for a null block (nothing to free). The 1 and 0
// are this routine's fixed result, kept as they are, not tERROR codes;
// neither is a failure.
uint32_t FreeSectionSecurity(SectionSecurity* block);

}  // namespace velk

#endif  // VELK_REGION_SECURITY_H_
