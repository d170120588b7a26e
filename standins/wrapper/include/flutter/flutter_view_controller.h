#pragma once

#include <memory>
#include <optional>

#include "flutter_engine.h"
#include "flutter_view.h"
#include "flutter_windows.h"

namespace flutter {

// Creates an engine from the properties and a view of the given physical size
// for it; owns both. engine() or view() is null when that part failed.
class FlutterViewController {
 public:
  FlutterViewController(int width, int height, const FlutterDesktopEngineProperties& properties);
  ~FlutterViewController();
  FlutterViewController(const FlutterViewController&) = delete;
  FlutterViewController& operator=(const FlutterViewController&) = delete;

  FlutterEngine* engine() { return engine_ && engine_->running() ? engine_.get() : nullptr; }
  FlutterView* view() { return view_.get(); }

  void ForceRedraw();
  // A value when the engine or a plug-in handled the message.
  std::optional<LRESULT> HandleTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  std::unique_ptr<FlutterEngine> engine_;
  std::unique_ptr<FlutterView> view_;
  FlutterDesktopViewControllerRef controller_ = nullptr;
};

}  // namespace flutter
