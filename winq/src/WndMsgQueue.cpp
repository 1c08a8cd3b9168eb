/*
 * Wraps the window table in a per-instance handle: a static registration object registers one
 * window class at load, and that class's procedure forwards each dispatched message to the
 * IWinProcess held in the window's user-data word. A CWndMsgQueue holds one window handle in an
 * atomic; Create makes a window owned by the calling thread, PushMessage posts to it from any
 * thread, and Destory and RemoveAllWndMsg hand messages still waiting to the handler with a null
 * handle, on the calling thread. Copies share the handle, so a Destory through one leaves the
 * others holding a handle the table no longer knows.
 */
#include "winq/WndMsgQueue.h"

#include <deque>

#include "WindowTable.h"

namespace {
constexpr char kWndClassName[] = "B507AA1D-6C1C-4388-8D35-F01A7DE845F2";
}  // namespace

// ---- WndClass ---------------------------------------------------------------

WNDCLASS WndClass::g_MyWnClass;

void WndClass::RegistWnd(const char* className) {
    // Resets every field first, so nothing from an earlier registration survives into this one.
    g_MyWnClass = WNDCLASS{};
    g_MyWnClass.style = 0;
    g_MyWnClass.lpfnWndProc = &WndClass::WindowProc;
    g_MyWnClass.cbWndExtra = sizeof(IWinProcess*);
    g_MyWnClass.lpszClassName = className;
    winq::detail::RegisterClass(&g_MyWnClass);
}

void WndClass::UnregistWnd() { winq::detail::UnregisterClass(); }

const char* WndClass::GetWndClassName() {
    const WNDCLASS* wndClass = winq::detail::RegisteredClass();
    return wndClass != nullptr ? wndClass->lpszClassName : nullptr;
}

long WndClass::WindowProc(HWND hWnd, unsigned int message, WPARAM wParam, LPARAM lParam) {
    // When the user-data word is null, as Destory leaves it, the message is dropped; the result is
    // 0 whether or not a handler ran.
    if (IWinProcess* handler = winq::detail::GetWindowUserData(hWnd)) handler->winProc(hWnd, message, wParam, lParam);
    return 0;
}

// The load and unload hook: the class exists while the library is loaded.
struct WndClassRegistration {
    WndClassRegistration() { WndClass::RegistWnd(kWndClassName); }
    ~WndClassRegistration() { WndClass::UnregistWnd(); }
};

static WndClassRegistration s_wndClassRegistration;

// ---- CWndMsgQueue -----------------------------------------------------------

CWndMsgQueue::CWndMsgQueue() : m_hWnd(0), m_pWinProcess(nullptr) {}

CWndMsgQueue::CWndMsgQueue(const CWndMsgQueue& other)
    : m_hWnd(other.m_hWnd.load()), m_pWinProcess(other.m_pWinProcess) {}

CWndMsgQueue& CWndMsgQueue::operator=(const CWndMsgQueue& other) {
    m_hWnd.store(other.m_hWnd.load());
    m_pWinProcess = other.m_pWinProcess;
    return *this;
}

CWndMsgQueue::~CWndMsgQueue() = default;

int CWndMsgQueue::Create(const char* /*windowName: informational only*/, IWinProcess* handler) {
    // A wrapper that already holds a handle refuses, so the first window and handler stay in
    // place.
    if (m_hWnd.load() != 0) return 0;
    const HWND hWnd = winq::detail::CreateWindow(handler);
    if (hWnd == 0) return 0;
    m_pWinProcess = handler;
    m_hWnd.store(hWnd);
    return 1;
}

void CWndMsgQueue::Destory() {
    const HWND hWnd = m_hWnd.load();
    if (hWnd == 0) return;
    // The handler comes from the window's user-data word, not m_pWinProcess, and is cleared before
    // the window leaves the table, so from here on a dispatch to this handle reaches no handler.
    IWinProcess* handler = winq::detail::GetWindowUserData(hWnd);
    winq::detail::SetWindowUserData(hWnd, nullptr);
    std::deque<winq::MSG> drained;
    winq::detail::DestroyWindow(hWnd, &drained);
    m_hWnd.store(0);
    m_pWinProcess = nullptr;
    if (handler == nullptr) return;
    // The handle is 0 so a handler can tell drained messages from live ones; they arrive oldest
    // first.
    for (const winq::MSG& msg : drained) handler->winProc(0, msg.message, msg.wParam, msg.lParam);
}

void CWndMsgQueue::RemoveAllWndMsg() {
    const HWND hWnd = m_hWnd.load();
    if (hWnd == 0) return;
    // The messages are taken even when there is no handler, so with a null handler they are
    // discarded.
    const std::deque<winq::MSG> drained = winq::detail::TakeWindowMessages(hWnd);
    IWinProcess* handler = winq::detail::GetWindowUserData(hWnd);
    if (handler == nullptr) return;
    for (const winq::MSG& msg : drained) handler->winProc(0, msg.message, msg.wParam, msg.lParam);
}

int CWndMsgQueue::PushMessage(unsigned int message, WPARAM wParam, LPARAM lParam) {
    const HWND hWnd = m_hWnd.load();
    // A zero result covers no handle, a destroyed window, an owner thread that has ended, and a
    // queue already holding kWinqQueueLimit messages.
    return hWnd != 0 ? winq::PostMessage(hWnd, message, wParam, lParam) : 0;
}

int CWndMsgQueue::IsWindow() const {
    const HWND hWnd = m_hWnd.load();
    // Asks the table, so a copy whose window was destroyed through another copy, or whose owner
    // thread ended, reports 0 while GetSafeHwnd is still nonzero.
    return hWnd != 0 ? winq::IsWindow(hWnd) : 0;
}

HWND CWndMsgQueue::GetSafeHwnd() const { return m_hWnd.load(); }
