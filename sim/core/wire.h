// What flows between the parts of the board: an interrupt request line, a timer channel's output,
// a serial line, a pin's level or input, a reset request, a clock change. A part's outputs are
// public Wire members; the part fires them, the board connects them to the inputs of other parts.
//
// An input is a member function of its part (with a number before the arguments where the part
// has many inputs of one kind: the NVIC's request lines, the EXTI's pins), called through one
// plain function pointer that the connection instantiates: an edge costs the same indirect call
// that a std::function would, without its allocation or its empty check. Callables (tests, the
// board's cold paths) connect too, held by the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace sim {

template <class... Args>
class Wire {
public:
    Wire() = default;
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;
    // Moves with its connections (a part held in a vector while the board is built).
    Wire(Wire&&) noexcept = default;
    Wire& operator=(Wire&&) noexcept = default;

    // `Method` of `target`, called with the wire's arguments.
    template <auto Method, class T>
    void connect(T& target) {
        sinks_.push_back({&target, 0, [](void* t, int, Args... a) { (static_cast<T*>(t)->*Method)(a...); }});
        rewired();
    }
    // `Method` of `target`, called with `index` before the wire's arguments.
    template <auto Method, class T>
    void connect(T& target, int index) {
        sinks_.push_back({&target, index, [](void* t, int i, Args... a) { (static_cast<T*>(t)->*Method)(i, a...); }});
        rewired();
    }
    void connect(std::function<void(Args...)> f) {
        callables_.push_back(std::make_unique<std::function<void(Args...)>>(std::move(f)));
        sinks_.push_back({callables_.back().get(), 0,
                          [](void* t, int, Args... a) { (*static_cast<std::function<void(Args...)>*>(t))(a...); }});
        rewired();
    }
    // Takes every connection to `target` off the wire (a remap moves an output to another pin).
    void disconnect(const void* target) {
        std::erase_if(sinks_, [target](const Sink& s) { return s.target == target; });
        rewired();
    }
    bool connected() const { return !sinks_.empty(); }
    // A count moved at every connection and disconnection from now on, for a part that keeps
    // what it worked out from whether anyone listens (nullptr: none).
    void count_rewiring(uint64_t* count) { rewirings_ = count; }

    // Every input connected, in the order of connection: a change of the part's output. The
    // last one is called on its own, so that a caller with nothing left to do jumps to it.
    void operator()(Args... a) {
        const Sink* s = sinks_.data();
        const Sink* const end = s + sinks_.size();
        if (s == end) return;
        for (; s + 1 != end; ++s) s->call(s->target, s->index, a...);
        s->call(s->target, s->index, a...);
    }

private:
    struct Sink {
        void* target;
        int index;
        void (*call)(void*, int, Args...);
    };
    void rewired() {
        if (rewirings_ != nullptr) ++*rewirings_;
    }
    std::vector<Sink> sinks_;
    std::vector<std::unique_ptr<std::function<void(Args...)>>> callables_;
    uint64_t* rewirings_ = nullptr;
};

}  // namespace sim
