// Every constant of the C test guest's protocol header against the module:
// a value changed on one side only fails the build.
#include "protocol/uart.h"
#include "protocol/wire.h"
#include "quorrel_protocol.h"

namespace quorrel::protocol {
namespace {

using sv = std::string_view;

// The C tokens are string-literal macros, so adjacent literals join with ":" at compile time.
// Comparing string_views is constexpr, so each head is checked during compilation.
static_assert(sv(QP_PING_TOKEN) == kPingLine);
static_assert(sv(QP_EXEC_TOKEN ":") == kExecHead);
static_assert(sv(QP_EXECS_TOKEN ":") == kExecStreamHead);
static_assert(sv(QP_FS_TOKEN ":" QP_FS_READ_TOKEN ":") == kFsReadHead);
static_assert(sv(QP_FS_TOKEN ":" QP_FS_WRITE_TOKEN ":") == kFsWriteHead);
static_assert(sv(QP_HTTPRESP_TOKEN ":" QP_HTTPRESP_HEADERS_TOKEN ":") == kHttpHeadersHead);
static_assert(sv(QP_HTTPRESP_TOKEN ":" QP_HTTPRESP_END_TOKEN ":") == kHttpEndHead);
static_assert(sv(QP_HTTPRESP_TOKEN ":" QP_HTTPRESP_ERROR_TOKEN ":") == kHttpErrorHead);
static_assert(sv(QP_ENTROPY_TOKEN ":") == kEntropyHead);

static_assert(sv(QP_READY_LINE) == kReadyLine);
static_assert(sv(QP_PONG_LINE) == kPongLine);
static_assert(sv(QP_OUTPUT_HEAD) == kOutputHead);
// Each stream head must be exactly the shared output head followed by that stream's selector. It
// is checked as two halves split at the head's length.
static_assert(sv(QP_OUTPUT_STDOUT_HEAD).substr(0, kOutputHead.size()) == kOutputHead &&
              sv(QP_OUTPUT_STDOUT_HEAD).substr(kOutputHead.size()) == kStdoutSelector);
static_assert(sv(QP_OUTPUT_STDERR_HEAD).substr(0, kOutputHead.size()) == kOutputHead &&
              sv(QP_OUTPUT_STDERR_HEAD).substr(kOutputHead.size()) == kStderrSelector);
static_assert(sv(QP_EXIT_HEAD) == kExitHead);
static_assert(sv(QP_FSRESULT_HEAD) == kFsResultHead);
static_assert(sv(QP_HTTP_REQUEST_HEAD) == kHttpRequestHead);
static_assert(sv(QP_STREAM_START_HEAD) == kStreamStartHead);
static_assert(sv(QP_STREAM_STDOUT_HEAD) == kStreamStdoutHead);
static_assert(sv(QP_STREAM_STDERR_HEAD) == kStreamStderrHead);
static_assert(sv(QP_STREAM_END_HEAD) == kStreamEndHead);
static_assert(sv(QP_ENTROPY_OK_LINE) == kEntropyOkLine);
static_assert(sv(QP_ENTROPY_FAILED_HEAD) == kEntropyFailedHead);

// refusal_text is called in a static_assert, so it must be constexpr. Only three refusal kinds
// have a C constant checked here.
static_assert(sv(QP_REFUSAL_INVALID_COMMAND_FRAME) == refusal_text(Refusal::InvalidCommandFrame));
static_assert(sv(QP_REFUSAL_INVALID_STREAM_FRAME) == refusal_text(Refusal::InvalidStreamFrame));
static_assert(sv(QP_REFUSAL_UNSUPPORTED_PREFIX) == refusal_text(Refusal::UnsupportedCommandPrefix));
static_assert(QP_REFUSAL_EXIT_CODE == kRefusalExitCode);

// The module's status is a scoped enum, so each value is cast to int before comparing with the C
// integer.
static_assert(QP_FS_OK == static_cast<int>(FsStatus::Ok));
static_assert(QP_FS_NOT_FOUND == static_cast<int>(FsStatus::NotFound));
static_assert(QP_FS_IO_ERROR == static_cast<int>(FsStatus::IoError));
static_assert(QP_FS_NO_SPACE == static_cast<int>(FsStatus::NoSpace));

static_assert(QP_COMMAND_LIMIT == kCommandLimit);
static_assert(QP_PATH_LIMIT == kPathLimit);
static_assert(QP_FS_DATA_LIMIT == kFsDataLimit);
static_assert(QP_HEAD_TOKEN_LIMIT == kHeadTokenLimit);
static_assert(QP_ENTROPY_LIMIT == kEntropyLimit);

// The C header gives absolute register addresses, while the module keeps a base plus a
// per-register offset, so the sum is compared.
static_assert(QP_UART_DATA == kUartBase + kUartData);
static_assert(QP_UART_LCR == kUartBase + kUartLcr);
static_assert(QP_UART_LSR == kUartBase + kUartLsr);
static_assert(QP_LSR_DATA_READY == kLsrDataReady);
static_assert(QP_LCR_8N1 == kLcr8N1);
static_assert(QP_LCR_DIVISOR_LATCH == kLcrDivisorLatch);

}  // namespace
}  // namespace quorrel::protocol
