#include "module/metadata.h"

#include "tavrin/abi.h"
#include "tavrin/velkledger_interface.h"

namespace velk {

// The section keeps the record in the file even though no code reads it.
[[gnu::section(TV_METADATA_SECTION), gnu::used,
  gnu::retain]] const ModuleMetadata kModuleMetadata = {
    {'T', 'a', 'v', 'r', 'i', 'n', '\0'},
    {'m', 'e', 't', 'a', 'd', 'a', 't', 'a', '\0'},
    {20, 1, 0, 0, tavrin::kPidVelkLedger, 0xFFFFFFF4u},
    {36, 2, tavrin::kPidVelkLedger, 0, tavrin::kVelkLedgerInterfaceVersion, 70, 0, 0,
     tavrin::kIidVelkLedger, 0xFFFFFFF4u},
    {0x21A00082, 4, 1},
    {0x20900083, 12},
    {'V', 'e', 'l', 'k', ' ', 'L', 'e', 'd', 'g', 'e', 'r', '\0'},
    // The record is constant, and so is its digest; metadata_test checks it.
    {0x0E, 0xC5, 0xEA, 0xDE, 0x1D, 0x37, 0xD1, 0xDB, 0xD8, 0x78, 0x72, 0x62, 0x3C, 0x21, 0x30,
     0xB5},
};

}  // namespace velk
