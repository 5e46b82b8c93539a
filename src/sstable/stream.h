// Visiting the records of one table file (either layout) one at a time, so
// that a caller consuming a file once (a compaction) never holds its decoded
// records together. The file is verified like SstReader::decode verifies it;
// the visit stops at the first failed check or visitor error.
#pragma once

#include <filesystem>
#include <functional>

#include "core/record.h"
#include "sstable/error.h"

namespace halvane {

// Called with each record in file order; an error it returns ends the visit
// and is returned.
using SstRecordVisitor = std::function<SstResult<void>(CausalRecord&&)>;

// Reads the file at `path` and calls `visit` for every record. Holds the file
// image while the visit lasts and one decoded record at a time; the decoded
// text of a row-layout file waits in an unnamed scratch file beside the
// table, of which only the part being read is resident. Fails like SstReader::open (I/O, frame,
// CRC, decoding, and a record count that differs from the header's).
SstResult<void> sst_for_each_record(const std::filesystem::path& path,
                                    const SstRecordVisitor& visit);
// The same over a complete file image, with the scratch file in `scratch_dir`.
SstResult<void> sst_for_each_record_in(std::string_view file, const SstRecordVisitor& visit,
                                       const std::filesystem::path& scratch_dir);

}  // namespace halvane
