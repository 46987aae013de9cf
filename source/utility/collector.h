// The engine's push-style result pipes. A collector is handed items one at a
// time and told once when the last has come; a filter is a collector that
// hands what it accepts on to the next collector of its chain and passes the
// end of the items on.
#pragma once

namespace tvx {

template <class T> class Collector
{
  public:
    virtual ~Collector() = default;
    virtual void take(const T& item) = 0;
    // After the last item; collectors that keep nothing back ignore it.
    virtual void finish() {}
};

// The part of a filter that feeds the next collector (null: items go nowhere).
template <class T> class Generator
{
  public:
    explicit Generator(Collector<T>* next = nullptr) : next_(next) {}
    Collector<T>* next() const { return next_; }
    void set_next(Collector<T>* next) { next_ = next; }

  protected:
    void pass_on(const T& item)
    {
        if (next_ != nullptr)
            next_->take(item);
    }
    void finish_next()
    {
        if (next_ != nullptr)
            next_->finish();
    }

  private:
    Collector<T>* next_;
};

template <class In, class Out> class Filter : public Collector<In>, public Generator<Out>
{
  public:
    explicit Filter(Collector<Out>* next = nullptr) : Generator<Out>(next) {}
    void finish() override { this->finish_next(); }
};

} // namespace tvx
