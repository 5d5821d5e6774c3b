// Result codes shared by the host and its modules.
//
// A tERROR is negative for a failure, 0 for plain success and positive for a
// success that carries a warning. The values of the codes a module returns
// are part of the module's contract; the host's own codes are the host's.
#ifndef TAVRIN_ERRORS_H_
#define TAVRIN_ERRORS_H_

#include "tavrin/abi.h"

#define TV_ERR(v) ((tERROR)(uint32_t)(v))

// ---- codes of the Velk Ledger interface ------------------------------------
#define errOK TV_ERR(0)
#define warnRECORD_UPDATED TV_ERR(0x1E296001u)
#define errGENERIC_FAILURE TV_ERR(0x80000040u)
#define errOUT_OF_MEMORY TV_ERR(0x80000041u)
#define errVERSION_NOT_SUPPORTED TV_ERR(0x80000042u)
#define errBUFFER_TOO_SMALL TV_ERR(0x80000044u)
#define errBAD_SIGNATURE TV_ERR(0x8000004Au)
#define errNOTHING_TO_DO TV_ERR(0x8000004Bu)
#define errRECORD_NOT_FOUND TV_ERR(0x8000004Cu)
#define errDATABASE_FULL TV_ERR(0x80000062u)
#define errNOT_INITIALIZED TV_ERR(0x800000C2u)
#define errOBJECT_INIT_FAILED TV_ERR(0x800000C3u)
#define errOBJECT_ALREADY_EXISTS TV_ERR(0x800000D1u)

// ---- codes of the host -------------------------------------------------------
#define errNOT_SUPPORTED TV_ERR(0x80000043u)
#define errPARAMETER_INVALID TV_ERR(0x80000045u)
#define errACCESS_DENIED TV_ERR(0x80000046u)
#define errNOT_FOUND TV_ERR(0x80000047u)
#define errTIMEOUT TV_ERR(0x80000048u)
#define errINTERFACE_NOT_FOUND TV_ERR(0x800000C4u)
#define errOBJECT_NOT_ROOT TV_ERR(0x800000C5u)
#define errPROPERTY_NOT_FOUND TV_ERR(0x800000C6u)
#define errPROPERTY_READ_ONLY TV_ERR(0x800000C7u)
#define errMETHOD_NOT_FOUND TV_ERR(0x800000C8u)
#define errOBJECT_NOT_COMPLETE TV_ERR(0x800000C9u)
#define errINTERFACE_ALREADY_REGISTERED TV_ERR(0x800000CAu)
#define errMODULE_NOT_VALID TV_ERR(0x800000CBu)
#define errIMPORT_NOT_FOUND TV_ERR(0x800000CCu)
#define errSYSTEM_FAILURE TV_ERR(0x800000CDu)
// The mutex was taken, but its previous holder died while holding it.
#define warnMUTEX_OWNER_DIED TV_ERR(0x00000301u)

#ifdef __cplusplus
namespace tavrin {

// The code's name ("errRECORD_NOT_FOUND"), or null for a code the host does
// not know.
const char* ErrorName(tERROR code);

}  // namespace tavrin
#endif

#endif  // TAVRIN_ERRORS_H_
