#include "shared_gl_context.hpp"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QScreen>
#include <QSurfaceFormat>

QT_BEGIN_NAMESPACE
// QtGui's own, declared where the web engine uses them.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
QT_END_NAMESPACE

namespace zemtra::gui {

void deferSharedGlContext() {
    static auto* context = new QOpenGLContext;  // lives as long as the process, as Qt's would
    qt_gl_set_global_share_context(context);
}

void makeSharedGlContext() {
    QOpenGLContext* context = qt_gl_global_share_context();
    if (context == nullptr || context->isValid()) return;
    // Made before the application, it takes the screen and format it would have had now.
    context->setScreen(QGuiApplication::primaryScreen());
    context->setFormat(QSurfaceFormat::defaultFormat());
    context->create();
}

}  // namespace zemtra::gui
