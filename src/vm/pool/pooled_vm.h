#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "vm/guest_file_ops/file_info.h"
#include "vm/http_proxy/http_proxy.h"
#include "vm/kvm/guest_command.h"
#include "vm/kvm/kvm_backend.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

class VmPoolInner;

// One lease of a VM from a warm pool. Ending the lease (release(), or the
// lease going away, on any thread) hands the VM back to the pool, which keeps
// or destroys it. After the release every operation fails with the lifecycle
// error "VM has been released". A lease is used by one thread at a time.
class PooledVm {
 public:
  PooledVm(std::unique_ptr<KvmBackend> backend, std::shared_ptr<VmPoolInner> pool);
  PooledVm(PooledVm&&) noexcept = default;
  // Ends the current lease first.
  PooledVm& operator=(PooledVm&& other) noexcept;
  PooledVm(const PooledVm&) = delete;
  PooledVm& operator=(const PooledVm&) = delete;
  ~PooledVm();

  // Ends the lease; nothing happens when it has ended already.
  void release() noexcept;
  bool released() const { return backend_ == nullptr; }
  // The leased back end; nullptr once released.
  const KvmBackend* backend() const { return backend_.get(); }

  // The leased back end, or the released-lease error; for operations that
  // are plain forwards to the KvmBackend (snapshots, for instance).
  std::expected<KvmBackend*, MicrovmError> leased();

  // --- commands
  // execute_with_options with empty options.
  std::expected<GuestCommandResult, MicrovmError> execute(const std::vector<std::string>& argv);
  std::expected<GuestCommandResult, MicrovmError> execute_with_options(const std::vector<std::string>& argv,
                                                                       const GuestCommandOptions& options);
  std::expected<GuestEventStream, MicrovmError> execute_streaming(const std::vector<std::string>& argv,
                                                                             const GuestCommandOptions& options);
  std::expected<core::Duration, MicrovmError> ping_with_timeout(core::Duration timeout);

  // --- files: transfers through the FS frames, the rest as guest commands
  // run by execute()
  std::expected<std::string, MicrovmError> read_file(std::string_view path);
  std::expected<void, MicrovmError> write_file(std::string_view path, std::string_view data);
  std::expected<FileStat, MicrovmError> stat(std::string_view path);
  std::expected<std::vector<DirEntry>, MicrovmError> list_dir(std::string_view path);
  std::expected<bool, MicrovmError> file_exists(std::string_view path);
  std::expected<void, MicrovmError> remove_file(std::string_view path);
  std::expected<void, MicrovmError> rename(std::string_view from, std::string_view to);

  // --- the host caller's HTTPS request under the VM's whitelist
  std::expected<http_proxy::HttpProxyResponse, MicrovmError> http_request(http_proxy::HttpRequest request);

 private:
  std::unique_ptr<KvmBackend> backend_;
  std::shared_ptr<VmPoolInner> pool_;
};

// "VM has been released".
MicrovmError released_lease_error();

}  // namespace quorrel::vm
