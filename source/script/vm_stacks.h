// The virtual machine's process-wide stacks, shared by every program: the
// value stack (operands and results), the local stack (arguments and locals
// of every active frame) and the call-position stack (the code address of
// every active call instruction). Each holds 5000 entries in storage
// allocated once; a push beyond that fails with TSError "Script stack
// overflow" rather than writing past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "script/script_value.h"

namespace tvx::script {

inline constexpr std::uint32_t script_stack_capacity = 5000;

[[noreturn]] void throw_stack_overflow();

class ValueStack
{
  public:
    static constexpr std::uint32_t capacity = script_stack_capacity;

    ValueStack() = default;
    ValueStack(const ValueStack&) = delete;
    ValueStack& operator=(const ValueStack&) = delete;
    ~ValueStack() { resize(0); }

    std::uint32_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    [[gnu::always_inline]] void push(const ScriptValue& value)
    {
        if (count_ >= capacity) {
            throw_stack_overflow();
        }
        new (slot(count_)) ScriptValue(value);
        ++count_;
    }
    [[gnu::always_inline]] void push(ScriptValue&& value)
    {
        if (count_ >= capacity) {
            throw_stack_overflow();
        }
        new (slot(count_)) ScriptValue(std::move(value));
        ++count_;
    }

    // The storage just above the top entry, where a caller that made sure
    // the stack has room makes values in place; push_made then makes the
    // count values made there the top entries.
    [[gnu::always_inline]] ScriptValue* free_slot() { return slot(count_); }
    [[gnu::always_inline]] void push_made(std::uint32_t count = 1) { count_ += count; }
    // Pushes a value made from a type and a payload whose reference (if
    // any) it takes over, where the caller made sure the stack has room.
    // The count is read once: a store into a slot may not change it.
    [[gnu::always_inline]] void push_adopted_in_room(ScriptClass* type, std::uint32_t payload)
    {
        const std::uint32_t n = count_;
        new (slot(n)) ScriptValue(ScriptValue::adopt(type, payload));
        count_ = n + 1;
    }

    ScriptValue& at(std::uint32_t index) { return *slot(index); }
    ScriptValue& top() { return *slot(count_ - 1); }

    // Removes the top entry and answers it.
    [[gnu::always_inline]] ScriptValue take()
    {
        // The reference moves to the answer with the bits: the slot is raw
        // storage again and needs neither a reset nor a destructor call.
        --count_;
        const ScriptValue* const entry = slot(count_);
        return ScriptValue::adopt(entry->type(), entry->payload());
    }
    // Removes the top entry; its value is released after the entry is gone.
    void pop() { (void)take(); }

    // Removes count entries whose values hold no reference (numbers,
    // booleans, void), without releasing them.
    [[gnu::always_inline]] void drop_plain(std::uint32_t count) { count_ -= count; }
    // Replaces the top entry, whose value holds no reference, without
    // releasing it.
    [[gnu::always_inline]] void replace_plain_top(ScriptValue&& value)
    {
        new (slot(count_ - 1)) ScriptValue(std::move(value));
    }
    // Cuts to count entries (no more than it holds), releasing those above.
    [[gnu::always_inline]] void cut(std::uint32_t count)
    {
        while (count_ > count) {
            pop();
        }
    }
    // Cuts (releasing the entries above) or extends (with void values).
    [[gnu::always_inline]] void resize(std::uint32_t count)
    {
        while (count_ > count) {
            pop();
        }
        while (count_ < count) {
            push(ScriptValue());
        }
    }

  private:
    ScriptValue* slot(std::uint32_t index)
    {
        return std::launder(reinterpret_cast<ScriptValue*>(storage_) + index);
    }

    alignas(ScriptValue) unsigned char storage_[capacity * sizeof(ScriptValue)];
    std::uint32_t count_ = 0;
};

class CallPositionStack
{
  public:
    static constexpr std::uint32_t capacity = script_stack_capacity;

    std::uint32_t size() const { return count_; }
    // Sets the count (native entries set it to 0); never grows past what was written.
    void set_size(std::uint32_t count) { count_ = count < capacity ? count : capacity; }

    [[gnu::always_inline]] void push(const std::uint8_t* position)
    {
        if (count_ >= capacity) {
            throw_stack_overflow();
        }
        entries_[count_++] = position;
    }
    // Pushes where the caller made sure the stack has room.
    [[gnu::always_inline]] void push_in_room(const std::uint8_t* position) { entries_[count_++] = position; }
    void pop_if_any()
    {
        if (count_ > 0) {
            --count_;
        }
    }
    const std::uint8_t* at(std::uint32_t index) const { return entries_[index]; }
    // Puts back entries saved before a nested native entry overwrote them.
    void restore(const std::uint8_t* const* entries, std::uint32_t count)
    {
        set_size(count);
        for (std::uint32_t i = 0; i < count_; ++i) {
            entries_[i] = entries[i];
        }
    }

  private:
    const std::uint8_t* entries_[capacity] = {};
    std::uint32_t count_ = 0;
};

} // namespace tvx::script
