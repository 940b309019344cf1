// A thin binding of the CUDA driver library, loaded at run time, and the
// shared CUDA context that the NVENC encoder and the NVDEC decoder use.
#pragma once

#include <ffnvcodec/dynlink_cuda.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/dynlib.hpp"
#include "base/result.hpp"

namespace quorvel::nv::cuda {

// The CUDA driver library's file name.
inline constexpr const char* kLibrary = "libcuda.so.1";

// 0 is success; any other code is "{step}: CUDA error {code}".
result::Status check(CUresult code, std::string_view step);

class Context;

// The driver's entry points this system uses; shared by its contexts.
class Cuda {
 public:
  // Loads the driver, calls cuInit(0) and resolves the entry points.
  // `library` replaces the file name (tests load a library by path).
  static result::Result<std::shared_ptr<Cuda>> load(const std::string& library = kLibrary);

  // A new context on the device `ordinal`, left not current.
  static result::Result<std::shared_ptr<Context>> context(const std::shared_ptr<Cuda>& cuda, int ordinal);

  tcuDeviceGet* cuDeviceGet = nullptr;
  tcuDeviceGetName* cuDeviceGetName = nullptr;
  tcuCtxCreate_v2* cuCtxCreate_v2 = nullptr;
  tcuCtxDestroy_v2* cuCtxDestroy_v2 = nullptr;
  tcuCtxPushCurrent_v2* cuCtxPushCurrent_v2 = nullptr;
  tcuCtxPopCurrent_v2* cuCtxPopCurrent_v2 = nullptr;
  tcuMemcpy2D_v2* cuMemcpy2D_v2 = nullptr;

 private:
  explicit Cuda(dynlib::Library library) : library_(std::move(library)) {}
  dynlib::Library library_;
};

// While it exists, its context is current on the thread that made it.
class Current {
 public:
  Current(Current&& other) noexcept : cuda_(std::move(other.cuda_)) {}
  Current& operator=(Current&&) = delete;
  ~Current();

 private:
  friend class Context;
  explicit Current(std::shared_ptr<Cuda> cuda) : cuda_(std::move(cuda)) {}
  std::shared_ptr<Cuda> cuda_;
};

// One CUDA context, destroyed with its last handle.
class Context {
 public:
  Context(std::string name, std::shared_ptr<Cuda> cuda, CUcontext handle)
      : name_(std::move(name)), cuda_(std::move(cuda)), handle_(handle) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Makes the context current on this thread until the guard is dropped.
  // Error: "cuCtxPushCurrent: CUDA error {}".
  static result::Result<Current> current(const std::shared_ptr<Context>& context);

  const std::string& name() const { return name_; }  // the device name
  const Cuda& cuda() const { return *cuda_; }
  CUcontext handle() const { return handle_; }

 private:
  std::string name_;
  std::shared_ptr<Cuda> cuda_;
  CUcontext handle_;
};

}  // namespace quorvel::nv::cuda
