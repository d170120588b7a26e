/*
 * Joins an engine and its view under one C view controller. The constructor starts the engine,
 * hands its lifetime to the controller and wraps the resulting view; window messages are then
 * offered to the controller.
 */
#include "include/flutter/flutter_view_controller.h"

#include <iostream>

namespace flutter {

FlutterViewController::FlutterViewController(int width, int height, const DartProject& project) {
  engine_ = std::make_shared<FlutterEngine>(project);
  controller_ = FlutterDesktopViewControllerCreate(width, height, engine_->RelinquishEngine());
  if (!controller_) {
    std::cerr << "Failed to create view controller." << std::endl;
    // view_ stays null here, which is how callers recognise the failure.
    return;
  }
  view_ = std::make_unique<FlutterView>(FlutterDesktopViewControllerGetView(controller_));
}

FlutterViewController::~FlutterViewController() {
  // Runs before the members are destroyed, so engine_ and view_ are still alive while the
  // controller goes.
  if (controller_) FlutterDesktopViewControllerDestroy(controller_);
}

void FlutterViewController::ForceRedraw() { FlutterDesktopViewControllerForceRedraw(controller_); }

std::optional<LRESULT> FlutterViewController::HandleTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                                                        LPARAM lparam) {
  LRESULT result;
  bool handled =
      FlutterDesktopViewControllerHandleTopLevelWindowProc(controller_, hwnd, message, wparam, lparam, &result);
  // result is read only when handled is true. A handled message with result 0 still gives a value,
  // distinct from nullopt.
  return handled ? result : std::optional<LRESULT>(std::nullopt);
}

}  // namespace flutter
