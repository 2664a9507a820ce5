/*
 * Keeps the page's status-bar wishes (hidden and style) and passes both to the update callback
 * after each call that may change them. Hide and show skip that call when nothing changes.
 */
#include "webhost/StatusBarPresentation.h"

namespace quro {

void StatusBarPresentation::initializeStatusBar() {
    style_ = kStyleLightContent;
    setNeedsUpdate();
}

void StatusBarPresentation::hideStatusBar() {
    if (hidden_)
        return;
    hidden_ = true;
    setNeedsUpdate();
}

void StatusBarPresentation::showStatusBar() {
    if (!hidden_)
        return;
    hidden_ = false;
    setNeedsUpdate();
}

void StatusBarPresentation::setStatusBarColor(bool isLight) {
    style_ = isLight ? kStyleDefault : kStyleLightContent;
    setNeedsUpdate();
}

void StatusBarPresentation::setNeedsUpdate() const {
    if (update_)
        update_(hidden_, style_);
}

} // namespace quro
