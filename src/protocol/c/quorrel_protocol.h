/* The serial protocol's constants for C code that cannot compile the C++
   module (the freestanding test guest). Kept by hand: every value is
   checked against protocol/wire.h by tests/cpp/protocol, so a change
   there that is not made here fails the host build's tests.

   Host frames are read token by token (up to ':' or a newline), so their
   heads appear here as tokens; "EXEC" ":" is protocol::kExecHead. */
#pragma once

/* Host to guest: head tokens. */
#define QP_PING_TOKEN "PING"
#define QP_EXEC_TOKEN "EXEC"
#define QP_EXECS_TOKEN "EXECS"
#define QP_FS_TOKEN "FS"
#define QP_FS_READ_TOKEN "READ"
#define QP_FS_WRITE_TOKEN "WRITE"
#define QP_HTTPRESP_TOKEN "HTTPRESP"
#define QP_HTTPRESP_HEADERS_TOKEN "HEADERS"
#define QP_HTTPRESP_END_TOKEN "END"
#define QP_HTTPRESP_ERROR_TOKEN "ERROR"
#define QP_ENTROPY_TOKEN "ENTROPY"

/* Guest to host: lines and frame heads. */
#define QP_READY_LINE "READY"
#define QP_PONG_LINE "PONG"
#define QP_OUTPUT_HEAD "OUTPUT:"
#define QP_OUTPUT_STDOUT_HEAD "OUTPUT:1:"
#define QP_OUTPUT_STDERR_HEAD "OUTPUT:2:"
#define QP_EXIT_HEAD "EXIT:"
#define QP_FSRESULT_HEAD "FSRESULT:"
#define QP_HTTP_REQUEST_HEAD "HTTP:REQUEST:"
#define QP_STREAM_START_HEAD "STREAM:START:"
#define QP_STREAM_STDOUT_HEAD "STREAM:STDOUT:"
#define QP_STREAM_STDERR_HEAD "STREAM:STDERR:"
#define QP_STREAM_END_HEAD "STREAM:END:"
#define QP_ENTROPY_OK_LINE "ENTROPY:OK"
#define QP_ENTROPY_FAILED_HEAD "ENTROPY:FAILED:"

/* Refusals: the OUTPUT text, followed by "EXIT:" QP_REFUSAL_EXIT_CODE. */
#define QP_REFUSAL_INVALID_COMMAND_FRAME "invalid command frame"
#define QP_REFUSAL_INVALID_STREAM_FRAME "invalid EXECS frame"
#define QP_REFUSAL_UNSUPPORTED_PREFIX "unsupported command prefix"
#define QP_REFUSAL_EXIT_CODE 2

/* FSRESULT status codes. */
#define QP_FS_OK 0
#define QP_FS_NOT_FOUND 1
#define QP_FS_IO_ERROR 2
#define QP_FS_NO_SPACE 4

/* Limits in bytes (the test guest's own buffers are smaller). */
#define QP_COMMAND_LIMIT 16777216u
#define QP_PATH_LIMIT 4096u
#define QP_FS_DATA_LIMIT 10485760u
#define QP_HEAD_TOKEN_LIMIT 32u
#define QP_ENTROPY_LIMIT 4096u

/* The UART (protocol/uart.h): ports and the register bits the test guest uses. */
#define QP_UART_DATA 0x3F8
#define QP_UART_LCR 0x3FB
#define QP_UART_LSR 0x3FD
#define QP_LSR_DATA_READY 0x01
#define QP_LCR_8N1 0x03
#define QP_LCR_DIVISOR_LATCH 0x80
