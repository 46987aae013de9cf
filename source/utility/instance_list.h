// tvx::InstanceList<T>: keeps every live instance of T on one intrusive list
// (newest first) that can be walked while instances come and go.
//
// T derives from InstanceList<T>. A walk visits every instance that existed
// when it began and was not destroyed before its turn, exactly once, newest
// first; the visit may destroy any instances, the visited one included.
// Constructing an instance of T during a walk ends that walk at its next step.
// Main thread only.
#pragma once

namespace tvx {

template <class T> class InstanceList
{
  public:
    // Calls visit(T*) for every instance, newest first (see above).
    template <class Visit> static void walk(Visit&& visit)
    {
        s_walk_position = s_first;
        s_walk_started = false;
        for (;;) {
            if (s_walk_position != nullptr && s_walk_started)
                s_walk_position = s_walk_position->next_;
            s_walk_started = true;
            if (s_walk_position == nullptr)
                break;
            visit(static_cast<T*>(s_walk_position));
        }
    }

    // The newest instance; null when there is none.
    static T* first_instance() { return s_first ? static_cast<T*>(s_first) : nullptr; }
    // The next older instance; null at the end.
    T* next_instance() const { return next_ ? static_cast<T*>(next_) : nullptr; }

  protected:
    InstanceList() { link(); }
    InstanceList(const InstanceList&) { link(); }
    InstanceList& operator=(const InstanceList&) { return *this; }

    ~InstanceList()
    {
        if (s_first == this)
            s_first = next_;
        if (s_walk_position == this) {
            s_walk_started = false;
            s_walk_position = next_;
        }
        if (previous_ != nullptr)
            previous_->next_ = next_;
        if (next_ != nullptr)
            next_->previous_ = previous_;
    }

  private:
    void link()
    {
        previous_ = nullptr;
        next_ = s_first;
        if (s_first != nullptr)
            s_first->previous_ = this;
        s_first = this;
        s_walk_position = nullptr;
    }

    // Links are kept as base pointers: the derived object may still be under
    // construction or destruction when they are written.
    InstanceList* next_ = nullptr;
    InstanceList* previous_ = nullptr;

    static inline InstanceList* s_first = nullptr;
    static inline InstanceList* s_walk_position = nullptr;
    static inline bool s_walk_started = false;
};

} // namespace tvx
