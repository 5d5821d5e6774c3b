// The name of a database's shared region and its temporary path.
//
// The section name is "VELK%08X" of the XOR of the four little-endian words
// of the MD5 of FileName; szTempFile is the temporary directory, the section
// name and ".tmp". An empty FileName names no region: the path is then a
// unique temporary name whose file is deleted at once.
#ifndef VELK_REGION_NAMING_H_
#define VELK_REGION_NAMING_H_

#include "tavrin/abi.h"

namespace velk {

// Sweeps the temporary directory, then sets szTempFile and SectionName of the
// object from its FileName. 0, or errGENERIC_FAILURE (traced) when the
// temporary directory, the unique path or the digest cannot be had.
tERROR GetMappedFileName(hOBJECT obj);

// Deletes every "VELK*.tmp" entry of the temporary directory, tracing each
// delete at level 600. 0, also when there was nothing to delete;
// errGENERIC_FAILURE when the temporary directory is not available.
tERROR RemoveTempFiles(hOBJECT obj);

}  // namespace velk

#endif  // VELK_REGION_NAMING_H_
