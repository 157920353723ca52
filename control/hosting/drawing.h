// The control's only drawing of its own: a white face with an inscribed
// ellipse, over the two device-context operations it needs.
#ifndef ORDELIN_CONTROL_HOSTING_DRAWING_H
#define ORDELIN_CONTROL_HOSTING_DRAWING_H

#include <cstdint>

namespace ordelin::hosting {

struct Rect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

class IDrawContext {
public:
    virtual ~IDrawContext() = default;
    virtual void FillWithWhiteBrush(const Rect& r) = 0;  // the stock white brush
    virtual void Ellipse(const Rect& r) = 0;             // current pen and brush
};

// dc null: nothing is drawn. The invalid area is not used.
void OnDraw(IDrawContext* dc, const Rect& bounds, const Rect& invalid);

}  // namespace ordelin::hosting

#endif  // ORDELIN_CONTROL_HOSTING_DRAWING_H
