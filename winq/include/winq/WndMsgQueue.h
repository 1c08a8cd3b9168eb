#pragma once

// Hidden-window message queues: how a worker thread hands work to the thread
// that owns a window.
//
// Every thread has one message queue of its own, made the first time the
// thread needs it. A window (`HWND`) belongs to the thread that created it;
// posting to a window (`winq::PostMessage`, `CWndMsgQueue::PushMessage`) is
// allowed from any thread and appends the message to the owner's queue
// without waiting. Only the owning thread takes messages out of its queue and
// dispatches them, from its message loop (`winq::RunMessageLoop`, or
// `winq::GetMessage` + `winq::DispatchMessage`) or from a "run what is
// waiting" call (`winq::PumpWaitingMessages`). Dispatching a message calls the
// window procedure of the window's class; the procedure of `WndClass` hands
// the message to the `IWinProcess` handler kept in the window's user-data
// word, or drops it when the word is empty.
//
// A live message reaches its handler with the window's non-null handle.
// `CWndMsgQueue::Destory` and `CWndMsgQueue::RemoveAllWndMsg` take the
// window's waiting messages out of the queue and hand each to the handler
// exactly once with a null handle (0), so that the handler can release what a
// message carries without acting on it.
//
// Posted messages are not counted: a post to a window that no longer exists,
// whose thread has ended, or whose thread already holds kWinqQueueLimit
// messages is refused (result 0) and the message is lost. A thread's windows
// are destroyed, and its waiting messages discarded without reaching any
// handler, when the thread ends: destroy a queue before its thread ends.
//
// Typical use, on the thread that shall receive:
//
//     class Receiver : public IWinProcess {
//         void winProc(HWND hWnd, unsigned int message, WPARAM wParam, LPARAM lParam) override {
//             auto* block = reinterpret_cast<char*>(lParam);
//             if (hWnd != 0) Use(block);  // live; 0: drained by Destory, only release
//             Free(block);
//         }
//     };
//     CWndMsgQueue queue;
//     queue.Create("receiver", &receiver);   // bound to this thread
//     ... other threads: queue.PushMessage(WM_USER + 1, 0, reinterpret_cast<LPARAM>(block));
//     winq::RunMessageLoop();                // until a WM_QUIT arrives
//     queue.Destory();

#include <atomic>
#include <cstdint>

#include "winq/WinqExport.h"

// A window handle: non-zero for a window, 0 for none (and for drained
// messages). Handles are never reused within a process.
using HWND = uintptr_t;
// The first and the second message parameter. Both are as wide as a pointer
// (long is 64 bits here), so that either can carry a pointer.
using WPARAM = uintptr_t;
using LPARAM = long;

// Message numbers with a meaning of their own. An application numbers its
// own messages from WM_USER up.
inline constexpr unsigned int WM_DESTROY = 0x0002;  // PumpWaitingMessages stops after dispatching it
inline constexpr unsigned int WM_QUIT = 0x0012;     // ends the message loop; never dispatched
inline constexpr unsigned int WM_USER = 0x0400;

// Most messages one thread's queue holds; posts beyond it are refused.
inline constexpr int kWinqQueueLimit = 10000;

// The handler of a window's messages.
class WINQ_API IWinProcess {
public:
    // Runs on the window's thread. hWnd is the window for a live message and
    // 0 for a message drained by CWndMsgQueue::Destory or RemoveAllWndMsg.
    virtual void winProc(HWND hWnd, unsigned int message, WPARAM wParam, LPARAM lParam) = 0;

protected:
    // Handlers are not deleted through this interface.
    ~IWinProcess() = default;
};

// A window procedure: what dispatching a message of a window class calls.
using WNDPROC = long (*)(HWND hWnd, unsigned int message, WPARAM wParam, LPARAM lParam);

// The description of a window class.
struct WNDCLASS {
    unsigned int style = 0;
    WNDPROC lpfnWndProc = nullptr;
    int cbWndExtra = 0;  // bytes of per-window data: the handler pointer of the user-data word
    const char* lpszClassName = nullptr;
};

// The process-wide hidden-window class, registered when the library is loaded
// and unregistered when it is unloaded.
class WINQ_API WndClass {
public:
    // "B507AA1D-6C1C-4388-8D35-F01A7DE845F2" while registered, else null.
    static const char* GetWndClassName();

    // The class's window procedure: hands the message to the handler in the
    // window's user-data word and returns 0; with no handler, the message
    // gets the default handling (it is dropped) and the result is 0.
    static long WindowProc(HWND hWnd, unsigned int message, WPARAM wParam, LPARAM lParam);

private:
    friend struct WndClassRegistration;

    // Fills g_MyWnClass and registers the class; a failed registration is ignored.
    static void RegistWnd(const char* className);
    static void UnregistWnd();

    static WNDCLASS g_MyWnClass;
};

// One hidden window of WndClass and the handler of its messages. The window
// belongs to the thread that calls Create. The owner calls Destory before
// destroying the object; the destructor releases nothing.
class WINQ_API CWndMsgQueue {
public:
    CWndMsgQueue();
    // Copies share the window: both objects then refer to one window.
    CWndMsgQueue(const CWndMsgQueue& other);
    CWndMsgQueue& operator=(const CWndMsgQueue& other);
    virtual ~CWndMsgQueue();

    // Creates the window, bound to the calling thread, with `handler` (not
    // owned; may be null: the window then drops every message) in its
    // user-data word. The name only labels the window (nothing looks it up).
    // 1 on success; 0 when a window already exists (the first one is kept) or
    // the window cannot be created.
    virtual int Create(const char* windowName, IWinProcess* handler);

    // On the window's thread: detaches the handler, destroys the window (posts
    // are refused from then on) and hands every message still waiting for it
    // to the handler, oldest first, with hWnd 0; with no handler they are
    // dropped. Afterwards no window and no handler; Create may be called again.
    virtual void Destory();

    // On the window's thread: hands every message waiting for the window to
    // the handler with hWnd 0 (drops them without a handler); the window stays.
    void RemoveAllWndMsg();

    // From any thread: posts the message to the window without waiting.
    // 1 when posted; 0 when there is no window or the post is refused (see
    // above), in which case the caller still owns whatever the message carries.
    int PushMessage(unsigned int message, WPARAM wParam, LPARAM lParam);

    // 1 while the window exists, else 0.
    int IsWindow() const;

    // The window's handle, 0 when there is none.
    HWND GetSafeHwnd() const;

private:
    std::atomic<HWND> m_hWnd;  // written by the window's thread, read by posting threads
    IWinProcess* m_pWinProcess;
};

namespace winq {

// One message as the queue holds it.
struct MSG {
    HWND hwnd = 0;  // 0 for a thread message (WM_QUIT of PostQuitMessage)
    unsigned int message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// From any thread: appends a message for `hWnd` to its thread's queue. 1 when
// posted; 0 when refused (no such window, its thread has ended, or its queue
// is full). A WM_QUIT posted to a window ends that thread's message loop.
WINQ_API int PostMessage(HWND hWnd, unsigned int message, WPARAM wParam, LPARAM lParam);

// Appends WM_QUIT (wParam = exitCode) to the calling thread's own queue,
// behind what is already waiting, even when the queue is full.
WINQ_API void PostQuitMessage(int exitCode);

// 1 while `hWnd` names an existing window, else 0.
WINQ_API int IsWindow(HWND hWnd);

// The calling thread's queue. Waits for the next message and takes it: 0
// when it is WM_QUIT, 1 for any other message.
WINQ_API int GetMessage(MSG* msg);

// Waits until the calling thread's queue holds a message, at most timeoutMs
// milliseconds (0 or less: does not wait). 1 when a message is waiting (it is
// not taken), 0 when the time passed with the queue empty.
WINQ_API int WaitMessage(int timeoutMs);

// Takes the next message of the calling thread's queue without waiting: 1
// when one was taken, 0 when the queue is empty.
WINQ_API int PeekMessage(MSG* msg);

// Calls the window procedure of the message's window. Messages for a window
// that no longer exists, and thread messages, are dropped. Returns the
// procedure's result (0 when dropped).
WINQ_API long DispatchMessage(const MSG* msg);

// The message loop: takes and dispatches messages until WM_QUIT; returns its
// exit code (the quit message's wParam).
WINQ_API int RunMessageLoop();

// Why PumpWaitingMessages stopped.
enum class PumpResult : int {
    Empty = 0,    // the calling thread's queue is empty
    Quit = 1,     // it took a WM_QUIT (not dispatched, and gone from the queue)
    Destroy = 2,  // it dispatched a WM_DESTROY
};

// "Run what is waiting": takes and dispatches the calling thread's waiting
// messages, oldest first, until the queue is empty (messages posted while it
// runs are taken too), or until it has taken a WM_QUIT or dispatched a
// WM_DESTROY. A caller that runs a message loop around it and meets Quit
// posts the quit again (PostQuitMessage) for the loop to see.
WINQ_API PumpResult PumpWaitingMessages();

}  // namespace winq
