#pragma once
// Lifetimes of GUI things that scripts, slots and frame actions may still
// reach while they are being destroyed.
//
// Lifetime: a token that every WeakRef to its owner shares; it reads dead
// from the moment the owner ends its life (end() or the destructor), so a
// list of weak references never calls through a destroyed object.
//
// Graveyard: deferred deletion. Destroying a GUI object takes effect at
// once (it leaves its tree and lists, its weak references and script values
// read dead), but its memory goes only when the graveyard is emptied at a
// safe point of the frame (the end of the GUI root's update and render),
// after every slot, trigger and update that might still be running inside
// it has returned. Main thread only.

#include <cstddef>
#include <memory>
#include <vector>

namespace gui {

class Lifetime
{
  public:
    Lifetime() : token_(std::make_shared<bool>(true)) {}
    // A copy is a new life of its own.
    Lifetime(const Lifetime&) : Lifetime() {}
    Lifetime& operator=(const Lifetime&) { return *this; }
    ~Lifetime() { *token_ = false; }

    // Weak references read dead from now on.
    void end() { *token_ = false; }
    bool alive() const { return *token_; }
    const std::shared_ptr<bool>& token() const { return token_; }

  private:
    std::shared_ptr<bool> token_;
};

// A non-owning reference that reads null once its target's life ended. T
// answers `lifetime()`.
template <class T> class WeakRef
{
  public:
    WeakRef() = default;
    WeakRef(T* object) : object_(object)
    {
        if (object != nullptr) {
            token_ = object->lifetime().token();
        }
    }

    // The target, or null when there is none or its life ended.
    T* get() const { return token_ != nullptr && *token_ ? object_ : nullptr; }
    T* operator->() const { return get(); }
    explicit operator bool() const { return get() != nullptr; }
    // The address given, alive or not: for identity tests only.
    T* address() const { return object_; }
    void reset()
    {
        object_ = nullptr;
        token_.reset();
    }

  private:
    T* object_ = nullptr;
    std::shared_ptr<const bool> token_;
};

class Graveyard
{
  public:
    // The process-wide graveyard of the GUI.
    static Graveyard& instance();

    Graveyard() = default;
    Graveyard(const Graveyard&) = delete;
    Graveyard& operator=(const Graveyard&) = delete;
    // Deletes whatever is still buried.
    ~Graveyard();

    // Takes ownership; the thing is deleted by the next empty() outside a
    // Busy scope. Null is ignored.
    template <class T> void bury(T* thing)
    {
        if (thing != nullptr) {
            graves_.push_back({thing, [](void* p) { delete static_cast<T*>(p); }});
        }
    }

    // Deletes everything buried, including what those deletions bury in
    // turn. Does nothing while a Busy scope is open.
    void empty();
    std::size_t size() const { return graves_.size(); }

    // Open while a walk may still hold buried things; empty() waits.
    class Busy
    {
      public:
        explicit Busy(Graveyard& graveyard) : graveyard_(graveyard) { ++graveyard_.busy_; }
        ~Busy() { --graveyard_.busy_; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

      private:
        Graveyard& graveyard_;
    };

  private:
    struct Grave
    {
        void* thing;
        void (*deleter)(void*);
    };
    std::vector<Grave> graves_;
    int busy_ = 0;
};

} // namespace gui
