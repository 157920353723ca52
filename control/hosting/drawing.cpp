/*
 * Paints the control's face, filling before outlining because the fill would cover the ellipse.
 */
#include "control/hosting/drawing.h"

namespace ordelin::hosting {

void OnDraw(IDrawContext* dc, const Rect& bounds, const Rect& /*invalid*/) {
    if (!dc) return;
    dc->FillWithWhiteBrush(bounds);
    dc->Ellipse(bounds);
}

}  // namespace ordelin::hosting
