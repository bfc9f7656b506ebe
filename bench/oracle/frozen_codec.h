// The record decoder as it stood before the structural-index pass, kept unchanged as the
// reference that the service's decoder is compared with: codec_bench times the two on the
// same bodies, and the differential fuzz target and codec_oracle_test check that they give
// the same records and the same error texts. The service does not use it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/msgdump_log.h"

namespace vardok::bench::frozen {

// DecodeMsgdumpLogs as it was: same arguments, same results.
commonpkg::Error DecodeMsgdumpLogs(std::string_view body, std::vector<commonpkg::MsgdumpLog>* out,
                                   size_t readable = 0);

}  // namespace vardok::bench::frozen
