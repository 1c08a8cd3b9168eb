#pragma once

// The window primitives behind CWndMsgQueue and WndClass: the process-wide
// table of windows and the per-thread message queues. Internal to libwinq.

#include <deque>

#include "winq/WndMsgQueue.h"

namespace winq::detail {

// Registers `wndClass` (its name and procedure are kept by pointer) as the one
// class that CreateWindow makes windows of; 0 when a class is registered
// already or the description is incomplete.
int RegisterClass(const WNDCLASS* wndClass);
void UnregisterClass();
// The registered class, or null.
const WNDCLASS* RegisteredClass();

// Creates a window of the registered class, owned by the calling thread, with
// `userData` in its user-data word. 0 when no class is registered.
HWND CreateWindow(IWinProcess* userData);

// Destroys the window: from the return on, posts to it are refused. Its
// messages still waiting are appended to `drained`, oldest first. 0 when
// there is no such window.
int DestroyWindow(HWND hWnd, std::deque<MSG>* drained);

// Moves the window's waiting messages out of its thread's queue, oldest first.
std::deque<MSG> TakeWindowMessages(HWND hWnd);

// The window's user-data word (null for no window).
IWinProcess* GetWindowUserData(HWND hWnd);
void SetWindowUserData(HWND hWnd, IWinProcess* userData);

}  // namespace winq::detail
