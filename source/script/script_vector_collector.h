// The collector that hands collected objects to scripts: each item's script
// value is appended to a script vector, in the order the items come.
#pragma once

#include "script/library.h"
#include "script/script_value.h"
#include "script/script_vector.h"
#include "utility/collector.h"

namespace tvx {

template <class T> class ScriptVectorCollector : public Collector<T>
{
  public:
    explicit ScriptVectorCollector(script::ScriptVector& vector) : vector_(vector) {}
    void take(const T& item) override
    {
        vector_.push_back(script::ScriptValue(static_cast<script::LibraryHelper*>(item)));
    }

  private:
    script::ScriptVector& vector_;
};

} // namespace tvx
