#include "record_commands.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "command_parts.h"
#include "json.h"
#include "session.h"
#include "tavrin/errors.h"

namespace velkctl {

int Put(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  uint32_t size = 0;
  if (const int status = s.DataSize(&size); status != 0) return status;
  std::vector<uint8_t> data;
  std::string why;
  if (!ParseData(inv.data, size, &data, &why)) {
    Usage(why);
    DataHint(inv.file, size);
    return 2;
  }
  const tERROR r = s.UpdateRecord(inv.key, data.data());
  if (r < 0) return ReportFailure("UpdateRecord", r, inv.file, &inv.key);
  if (r == errOK) s.NoteAdded();
  return s.Summary(s.Save(path));
}

int Get(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  uint32_t size = 0;
  if (const int status = s.DataSize(&size); status != 0) return status;
  std::vector<uint8_t> data(size);
  const tERROR r = s.GetRecord(inv.key, data.data());
  if (r < 0) return Finish(&s, path, ReportFailure("GetRecord", r, inv.file, &inv.key));
  const std::string hex = ToHex(data.data(), data.size());
  if (inv.json) {
    std::printf("{\"key\": %s, \"data\": %s}\n", JsonString(KeyText(inv.key)).c_str(),
                JsonString(hex).c_str());
  } else {
    std::printf("%s\n", hex.c_str());
  }
  return Finish(&s, path, 0);
}

int Del(const Invocation& inv) {
  const std::string path = DatabasePath(inv.file);
  Session s(inv);
  if (const int status = Open(&s, path); status != 0) return status;
  const tERROR r = s.DeleteRecord(inv.key);
  if (r < 0) return Finish(&s, path, ReportFailure("DeleteRecord", r, inv.file, &inv.key));
  return s.Summary(s.Save(path));
}

}  // namespace velkctl
