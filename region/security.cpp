#include "region/security.h"

#include <cstdlib>

namespace velk {

SectionSecurity* CreateSectionSecurity(uint32_t sub_authority, uint32_t access_mask) {
  auto* block = static_cast<SectionSecurity*>(std::malloc(sizeof(SectionSecurity)));
  if (block == nullptr) return nullptr;
  block->sub_authority = sub_authority;
  block->access_mask = access_mask;
  // Whatever was asked for, the sections stay the user's own: a section
  // others could write would let them hand us a crafted image.
  block->access = platform::OwnerOnlyAccess();
  return block;
}

const platform::SectionAccess* GetSectionSecurityAttributes(const SectionSecurity* block) {
  return block != nullptr ? &block->access : nullptr;
}

uint32_t FreeSectionSecurity(SectionSecurity* block) {
  if (block == nullptr) return 0;
  std::free(block);
  return 1;
}

}  // namespace velk
