#pragma once

namespace zemtra::gui {

// The web engine has the application make a GL context shared with its views as soon as the
// application exists, which loads the GL driver (tens of megabytes, with a software one) into
// a program that may never show its window. deferSharedGlContext(), before the application,
// sets a context in its place that is not made yet; makeSharedGlContext() makes it, before the
// first web page. Without the deferral the application's own is there and nothing is done.
void deferSharedGlContext();
void makeSharedGlContext();

}  // namespace zemtra::gui
