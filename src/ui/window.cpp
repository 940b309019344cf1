#include "ui/window.hpp"

#include <string>
#include <utility>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "control/controller.hpp"
#include "ui/app.hpp"
#include "ui/fonts.hpp"

namespace quorvel::ui {

namespace {

// The toolkit reports its errors through a callback; the last one explains
// a failed call. Only the main thread runs the toolkit.
std::string g_last_error;

void on_glfw_error(int /*code*/, const char* text) { g_last_error = text ? text : "unknown error"; }

result::Error toolkit_error(const char* fallback) {
  return result::Error("ui: " + (g_last_error.empty() ? std::string(fallback) : g_last_error));
}

// Ends the toolkit however `run` leaves.
struct Glfw {
  ~Glfw() { glfwTerminate(); }
};

struct Context {
  Context() {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // the window persists nothing
    ImGui::GetIO().LogFilename = nullptr;
  }
  ~Context() { ImGui::DestroyContext(); }
};

}  // namespace

result::Status run(std::shared_ptr<controller::Controller> controller, std::optional<std::string> web_address,
                   const std::atomic<bool>& stop, const FrameWatch& watch) {
  g_last_error.clear();
  glfwSetErrorCallback(on_glfw_error);
  if (!glfwInit()) return toolkit_error("the window system could not be opened");
  const Glfw glfw;

  glfwWindowHintString(GLFW_X11_CLASS_NAME, kTitle);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kTitle);
  GLFWwindow* window = glfwCreateWindow(kWidth, kHeight, kTitle, nullptr, nullptr);
  if (!window) return toolkit_error("the window could not be created");
  glfwSetWindowSizeLimits(window, kMinWidth, kMinHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  {
    const Context context;
    load_fonts(ImGui::GetIO());
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init(nullptr);
    {
      App app(controller, std::move(web_address));
      // A signal only raises `stop`; the wait for input ends at the latest
      // after kIdleWait_s and the loop sees it.
      while (!glfwWindowShouldClose(window) && !stop.load()) {
        glfwWaitEventsTimeout(kIdleWait_s);
        if (glfwWindowShouldClose(window) || stop.load()) break;
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        if (watch.begin) watch.begin(app);
        app.frame();
        ImGui::Render();
        int width = 0, height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        const ImVec4 clear = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        glClearColor(clear.x, clear.y, clear.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        if (watch.end && !watch.end(app)) break;
        glfwSwapBuffers(window);
      }
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
  }
  glfwDestroyWindow(window);
  return result::ok();
}

}  // namespace quorvel::ui
