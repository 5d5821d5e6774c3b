// Names of the result codes.
#include "tavrin/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tavrin/host.h"

namespace tavrin {
namespace {

// Checks the code names against a table written out by hand, so that a wrong or lost name in the
// switch shows up. Each row must give its exact name and a value that no earlier row had. The last
// lines cover a code without a name, for which ErrorName gives null and ErrorText just the hex
// value.
TEST(ErrorName, EveryCodeHasItsOwnName) {
  // A new result code needs a row here as well as in ErrorName: the loop sees only what is listed.
  const struct {
    tERROR code;
    const char* name;
  } cases[] = {
      {errOK, "errOK"},
      {warnRECORD_UPDATED, "warnRECORD_UPDATED"},
      {errGENERIC_FAILURE, "errGENERIC_FAILURE"},
      {errOUT_OF_MEMORY, "errOUT_OF_MEMORY"},
      {errVERSION_NOT_SUPPORTED, "errVERSION_NOT_SUPPORTED"},
      {errBUFFER_TOO_SMALL, "errBUFFER_TOO_SMALL"},
      {errBAD_SIGNATURE, "errBAD_SIGNATURE"},
      {errNOTHING_TO_DO, "errNOTHING_TO_DO"},
      {errRECORD_NOT_FOUND, "errRECORD_NOT_FOUND"},
      {errDATABASE_FULL, "errDATABASE_FULL"},
      {errNOT_INITIALIZED, "errNOT_INITIALIZED"},
      {errOBJECT_INIT_FAILED, "errOBJECT_INIT_FAILED"},
      {errOBJECT_ALREADY_EXISTS, "errOBJECT_ALREADY_EXISTS"},
      {errNOT_SUPPORTED, "errNOT_SUPPORTED"},
      {errPARAMETER_INVALID, "errPARAMETER_INVALID"},
      {errACCESS_DENIED, "errACCESS_DENIED"},
      {errNOT_FOUND, "errNOT_FOUND"},
      {errTIMEOUT, "errTIMEOUT"},
      {errINTERFACE_NOT_FOUND, "errINTERFACE_NOT_FOUND"},
      {errOBJECT_NOT_ROOT, "errOBJECT_NOT_ROOT"},
      {errPROPERTY_NOT_FOUND, "errPROPERTY_NOT_FOUND"},
      {errPROPERTY_READ_ONLY, "errPROPERTY_READ_ONLY"},
      {errMETHOD_NOT_FOUND, "errMETHOD_NOT_FOUND"},
      {errOBJECT_NOT_COMPLETE, "errOBJECT_NOT_COMPLETE"},
      {errINTERFACE_ALREADY_REGISTERED, "errINTERFACE_ALREADY_REGISTERED"},
      {errMODULE_NOT_VALID, "errMODULE_NOT_VALID"},
      {errIMPORT_NOT_FOUND, "errIMPORT_NOT_FOUND"},
      {errSYSTEM_FAILURE, "errSYSTEM_FAILURE"},
      {warnMUTEX_OWNER_DIED, "warnMUTEX_OWNER_DIED"},
  };
  std::set<tERROR> codes;
  for (const auto& c : cases) {
    EXPECT_STREQ(ErrorName(c.code), c.name);
    // insert reports false when the value is already in the set, which names the later of two
    // equal codes.
    EXPECT_TRUE(codes.insert(c.code).second) << c.name << " shares its value";
  }
  EXPECT_EQ(ErrorName(TV_ERR(0x80001234u)), nullptr);
  // Pins the full format: the name, then eight upper-case hex digits in brackets.
  EXPECT_EQ(ErrorText(errBAD_SIGNATURE), "errBAD_SIGNATURE (0x8000004A)");
  EXPECT_EQ(ErrorText(TV_ERR(0x80001234u)), "0x80001234");
}

}  // namespace
}  // namespace tavrin
