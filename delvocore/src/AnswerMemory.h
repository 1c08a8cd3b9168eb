#pragma once

// The answer memory of the duplicate check: the last answer accepted from each
// keypad (or keypad and question), a 32-bit key to a 32-bit value.
//
// Nothing ever walks it in order, so it is a hash table rather than a tree:
// open addressing with linear probing over a power-of-two array of key/value
// pairs, grown to twice its size before it is more than 5/8 full. A new key
// costs no allocation of its own (only the occasional growth), and a lookup
// touches one or two neighbouring slots. Key 0 marks an empty slot, so a real
// key 0 is kept beside the array.
//
// Not thread-safe: the engine guards it with its own lock. Emptying is a
// swap with an empty memory, so that the array can be freed outside the lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

class AnswerMemory {
public:
    AnswerMemory() = default;
    AnswerMemory(AnswerMemory&& other) noexcept { swap(other); }
    AnswerMemory& operator=(AnswerMemory&& other) noexcept {
        AnswerMemory taken(std::move(other));
        swap(taken);
        return *this;
    }

    // The check of one answer: 1 when it is the first for its key or differs
    // from the one remembered (it is remembered then), 0 for a repeat. With
    // firstOnly any answer after the first is a repeat, whatever its value.
    int Judge(uint32_t key, uint32_t answer, bool firstOnly) {
        if (key != kEmpty && m_capacity != 0) {
            for (size_t i = Home(key);; i = (i + 1) & (m_capacity - 1)) {
                Slot& s = m_slots[i];
                if (s.key == key) return Update(s.answer, answer, firstOnly);
                if (s.key != kEmpty) continue;
                if ((m_used + 1) * kLoadDen > m_capacity * kLoadNum) break;  // full enough: grow first
                s = {key, answer};
                ++m_used;
                return 1;
            }
        }
        return JudgeRare(key, answer, firstOnly);
    }

    // The answer remembered for `key`, if any.
    bool Find(uint32_t key, uint32_t* answer) const {
        if (key == kEmpty) {
            if (m_hasZero && answer != nullptr) *answer = m_zeroAnswer;
            return m_hasZero;
        }
        if (m_capacity == 0) return false;
        for (size_t i = Home(key);; i = (i + 1) & (m_capacity - 1)) {
            const Slot& s = m_slots[i];
            if (s.key == key) {
                if (answer != nullptr) *answer = s.answer;
                return true;
            }
            if (s.key == kEmpty) return false;
        }
    }

    size_t size() const { return m_used + (m_hasZero ? 1 : 0); }
    bool empty() const { return size() == 0; }
    // Slots in the array (0 before the first key other than 0).
    size_t capacity() const { return m_capacity; }

    void swap(AnswerMemory& other) noexcept {
        std::swap(m_slots, other.m_slots);
        std::swap(m_capacity, other.m_capacity);
        std::swap(m_shift, other.m_shift);
        std::swap(m_used, other.m_used);
        std::swap(m_hasZero, other.m_hasZero);
        std::swap(m_zeroAnswer, other.m_zeroAnswer);
    }

private:
    struct Slot {
        uint32_t key;
        uint32_t answer;
    };
    static constexpr uint32_t kEmpty = 0;
    static constexpr size_t kFirstCapacity = 64;
    // Grown before more than kLoadNum/kLoadDen of the slots are in use.
    static constexpr size_t kLoadNum = 5;
    static constexpr size_t kLoadDen = 8;

    // Key 0, the first key, and a new key that needs a larger array.
    [[gnu::noinline]] int JudgeRare(uint32_t key, uint32_t answer, bool firstOnly) {
        if (key == kEmpty) {
            if (m_hasZero) return Update(m_zeroAnswer, answer, firstOnly);
            m_hasZero = true;
            m_zeroAnswer = answer;
            return 1;
        }
        Grow();  // also makes the first array
        Place({key, answer});
        ++m_used;
        return 1;
    }

    static int Update(uint32_t& remembered, uint32_t answer, bool firstOnly) {
        if (firstOnly || remembered == answer) return 0;
        remembered = answer;
        return 1;
    }

    // Keys are small serials or serial x 65536 + question: a multiplicative
    // (Fibonacci) hash whose top bits pick the slot spreads both kinds over
    // the whole array.
    size_t Home(uint32_t key) const {
        return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> m_shift);
    }

    // Doubles the array and moves every key over; if the allocation fails
    // the memory is left as it was.
    void Grow() {
        const size_t capacity = m_capacity == 0 ? kFirstCapacity : m_capacity * 2;
        std::unique_ptr<Slot[]> slots(new Slot[capacity]());  // all empty
        int shift = 64;
        for (size_t c = capacity; c > 1; c >>= 1) --shift;
        std::swap(m_slots, slots);
        const size_t oldCapacity = std::exchange(m_capacity, capacity);
        m_shift = shift;
        for (size_t j = 0; j < oldCapacity; ++j)
            if (slots[j].key != kEmpty) Place(slots[j]);
    }

    // Puts a key that is not in the array into its first free slot.
    void Place(const Slot& slot) {
        size_t i = Home(slot.key);
        while (m_slots[i].key != kEmpty) i = (i + 1) & (m_capacity - 1);
        m_slots[i] = slot;
    }

    std::unique_ptr<Slot[]> m_slots;
    size_t m_capacity = 0;  // a power of two, or 0
    int m_shift = 64;       // 64 - log2(capacity)
    size_t m_used = 0;      // keys in the array
    bool m_hasZero = false;
    uint32_t m_zeroAnswer = 0;
};
