/*
 * Starts the operator tool and supplies the message-box handler that iportlink calls. Boxes are
 * built from the type flags, with the icon in the 0xF0 bits and the button set in the 0x0F bits,
 * and the pressed QMessageBox button is mapped back to an ID code. RunApp installs the handler and
 * opens the log. It then builds the engine, the bridge, the shared context and the main window
 * inside one scope and runs the event loop. Only after that scope ends does it close the log and
 * remove the handler.
 */
#include "AppShell.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <memory>

#include "DeskContext.h"
#include "EngineBridge.h"
#include "MainDlg2.h"
#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"

namespace tallydesk {

namespace {

// The caller owns the returned box. Unknown icon bits leave it without an icon, and unknown button
// bits give a single Ok.
QMessageBox* MakeBox(const QString& caption, const QString& text, unsigned type) {
    auto* box = new QMessageBox();
    box->setWindowTitle(caption.isEmpty() ? QStringLiteral("Tallydesk") : caption);
    box->setText(text);
    switch (type & 0xF0u) {
        case MB_ICONERROR: box->setIcon(QMessageBox::Critical); break;
        case MB_ICONQUESTION: box->setIcon(QMessageBox::Question); break;
        case MB_ICONWARNING: box->setIcon(QMessageBox::Warning); break;
        case MB_ICONINFORMATION: box->setIcon(QMessageBox::Information); break;
        default: break;
    }
    switch (type & 0x0Fu) {
        case MB_OKCANCEL: box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
        case MB_YESNOCANCEL: box->setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel); break;
        case MB_YESNO: box->setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
        default: box->setStandardButtons(QMessageBox::Ok); break;
    }
    return box;
}

int ButtonOf(int pressed, unsigned type) {
    switch (pressed) {
        case QMessageBox::Ok: return IDOK;
        case QMessageBox::Cancel: return IDCANCEL;
        case QMessageBox::Yes: return IDYES;
        case QMessageBox::No: return IDNO;
        default:
            // Closed without a button: Cancel where there is one.
            return (type & 0x0Fu) == MB_OK ? IDOK : ((type & 0x0Fu) == MB_YESNO ? IDNO : IDCANCEL);
    }
}

}  // namespace

// For example, MB_YESNOCANCEL gives IDYES and MB_OKCANCEL gives IDOK.
int FirstButton(unsigned type) {
    const unsigned buttons = type & 0x0Fu;
    return buttons == MB_YESNO || buttons == MB_YESNOCANCEL ? IDYES : IDOK;
}

int ShowMessageBoxOnUiThread(void*, const char* caption, const char* text, unsigned type) {
    const QString c = caption != nullptr ? QString::fromUtf8(caption) : QString();
    const QString t = text != nullptr ? QString::fromUtf8(text) : QString();
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object no box can be shown, so the first button answers at once.
    if (app == nullptr) return FirstButton(type);
    if (QThread::currentThread() == app->thread()) {
        // On the user-interface thread the box is modal and owned here; exec() blocks until the
        // operator answers.
        std::unique_ptr<QMessageBox> box(MakeBox(c, t, type));
        return ButtonOf(box->exec(), type);
    }
    // The queued lambda carries its own copies of caption, text and type. The box deletes itself
    // when closed, and its answer never reaches the caller.
    QMetaObject::invokeMethod(
        app,
        [c, t, type]() {
            QMessageBox* box = MakeBox(c, t, type);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setModal(false);
            box->show();
        },
        Qt::QueuedConnection);
    return FirstButton(type);
}

QString ExecutableFolder() { return QCoreApplication::applicationDirPath(); }

void StartLog() {
    CLog::AfxInitLog(ExecutableFolder().toUtf8().constData(), "kvl.log");
    CLog::SetLogOutMask(CLog::LOG_binerror | CLog::LOG_Errorinfo);  // 130
}

int RunApp(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("应用程序向导生成的本地应用程序"));
    QCoreApplication::setApplicationName(QStringLiteral("Tallydesk"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));

    SetMessageBoxHandler(&ShowMessageBoxOnUiThread, nullptr);
    StartLog();

    int result = 0;
    {
        // Declared first so it is destroyed last, after the bridge has removed its handlers from
        // it and after the context and window that refer to it.
        DelvoInteraction engine;
        EngineBridge bridge(engine);
        DeskContext context{engine, bridge};
        MainDlg2 window(context);
        window.show();
        // Runs the event loop; its return value becomes the exit code.
        result = app.exec();
        // Closed while the window, context and bridge still exist; they are then destroyed in
        // reverse order at the closing brace.
        engine.Close();
    }
    // The log is closed only after the engine and everything using it are gone.
    CLog::AfxUnInitLog();
    SetMessageBoxHandler(nullptr, nullptr);
    return result;
}

}  // namespace tallydesk
