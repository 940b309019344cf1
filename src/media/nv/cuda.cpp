/*
 * Loads the CUDA driver library at run time, creates contexts on a device and makes them current
 * for a limited scope. `Cuda::load` comes first, `Cuda::context` creates a context that is current
 * on no thread, and `Context::current` pushes it until the returned Current is destroyed.
 */
#include "media/nv/cuda.hpp"

#include <fmt/format.h>

namespace quorvel::nv::cuda {

// The step name leads the message: code 100 from "cuDeviceGet" gives "cuDeviceGet: CUDA error
// 100".
result::Status check(CUresult code, std::string_view step) {
  if (code == CUDA_SUCCESS) return result::ok();
  return result::Error(fmt::format("{}: CUDA error {}", step, static_cast<int>(code)));
}

result::Result<std::shared_ptr<Cuda>> Cuda::load(const std::string& library) {
  auto lib = dynlib::Library::open(library);
  if (!lib) return result::Error(fmt::format("CUDA driver library not found ({})", library));
  auto init = lib->function<tcuInit>("cuInit");
  if (!init) return init.error();
  // The driver requires cuInit before any other call, so it is looked up and run ahead of the
  // rest.
  if (auto st = check((*init)(0), "cuInit"); !st) return st.error();

  std::shared_ptr<Cuda> cuda(new Cuda(*lib));
  dynlib::Binder binder(cuda->library_);
  const auto bind = [&](auto& fn, const char* name) { binder.bind(fn, name); };
  bind(cuda->cuDeviceGet, "cuDeviceGet");
  bind(cuda->cuDeviceGetName, "cuDeviceGetName");
  bind(cuda->cuCtxCreate_v2, "cuCtxCreate_v2");
  bind(cuda->cuCtxDestroy_v2, "cuCtxDestroy_v2");
  bind(cuda->cuCtxPushCurrent_v2, "cuCtxPushCurrent_v2");
  bind(cuda->cuCtxPopCurrent_v2, "cuCtxPopCurrent_v2");
  bind(cuda->cuMemcpy2D_v2, "cuMemcpy2D_v2");
  if (binder.missing()) return *binder.missing();
  return cuda;
}

result::Result<std::shared_ptr<Context>> Cuda::context(const std::shared_ptr<Cuda>& cuda, int ordinal) {
  CUdevice device = 0;
  if (auto st = check(cuda->cuDeviceGet(&device, ordinal), "cuDeviceGet"); !st) return st.error();
  char name[128] = {};
  (void)cuda->cuDeviceGetName(name, sizeof name, device);
  std::string device_name;
  // Stops at the first zero or at the end of the array. If the name query failed, the zeroed array
  // gives an empty name.
  for (char c : name) {
    if (c == '\0') break;
    device_name += c;
  }
  CUcontext handle = nullptr;
  if (auto st = check(cuda->cuCtxCreate_v2(&handle, 0, device), "cuCtxCreate"); !st) return st.error();
  // cuCtxCreate leaves the new context current on the calling thread. Popping it keeps that
  // thread's stack as it was and lets any thread push the context later.
  CUcontext popped = nullptr;
  (void)cuda->cuCtxPopCurrent_v2(&popped);
  return std::make_shared<Context>(std::move(device_name), cuda, handle);
}

// The context stack belongs to the thread, so a Current must end on the thread that made it, and
// nested ones in reverse order.
Current::~Current() {
  if (cuda_ == nullptr) return;
  CUcontext popped = nullptr;
  (void)cuda_->cuCtxPopCurrent_v2(&popped);
}

Context::~Context() {
  if (handle_ != nullptr) (void)cuda_->cuCtxDestroy_v2(handle_);
}

result::Result<Current> Context::current(const std::shared_ptr<Context>& context) {
  // A failed push returns before a Current exists, so no pop follows that would remove someone
  // else's context.
  if (auto st = check(context->cuda_->cuCtxPushCurrent_v2(context->handle_), "cuCtxPushCurrent"); !st)
    return st.error();
  return Current(context->cuda_);
}

}  // namespace quorvel::nv::cuda
