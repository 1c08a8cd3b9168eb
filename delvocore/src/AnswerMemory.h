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
    AnswerMemory(const AnswerMemory&) = delete;
    AnswerMemory& operator=(const AnswerMemory&) = delete;
    ~AnswerMemory() { Release(); }

    // The check of one answer: 1 when it is the first for its key or differs
    // from the one remembered (it is remembered then), 0 for a repeat. With
    // firstOnly any answer after the first is a repeat, whatever its value.
    // A key found in its home slot is settled here; everything else (further
    // probing, a new key, growth, key 0) out of line.
    int Judge(uint32_t key, uint32_t answer, bool firstOnly) {
        Slot& home = m_slots[Home(key)];
        if (home.key == key && key != kEmpty) return Update(home.answer, answer, firstOnly);
        return JudgeElsewhere(key, answer, firstOnly);
    }

    // The answer remembered for `key`, if any.
    bool Find(uint32_t key, uint32_t* answer) const {
        if (key == kEmpty) {
            if (m_hasZero && answer != nullptr) *answer = m_zeroAnswer;
            return m_hasZero;
        }
        for (size_t i = Home(key);; i = Next(i)) {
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
    size_t capacity() const { return m_slots == s_noSlots ? 0 : m_mask + 1; }

    void swap(AnswerMemory& other) noexcept {
        std::swap(m_slots, other.m_slots);
        std::swap(m_mask, other.m_mask);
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
    // Before the first key the array is this one empty slot, never written,
    // so that a lookup needs no test for a missing array.
    inline static Slot s_noSlots[1] = {};

    static int Update(uint32_t& remembered, uint32_t answer, bool firstOnly) {
        if (firstOnly || remembered == answer) return 0;
        remembered = answer;
        return 1;
    }

    // Keys are keypad serials (below 65536) or serial x 65536 + question.
    // The upper half is folded into the lower one by an odd multiplier, and
    // the sum multiplied by another; the slot is the product's low bits. An
    // odd multiplier maps numbers that differ in their low bits to different
    // low bits, so keypads whose serials differ below the array's size (a
    // hall numbered one after another), and the keypads answering one exam
    // question, each get a slot of their own, spread over the array rather
    // than in one long run.
    size_t Home(uint32_t key) const {
        const uint32_t folded = (key & 0xFFFFu) + (key >> 16) * 0x9E3779B1u;
        return (folded * 0x85EBCA6Bu) & m_mask;
    }
    size_t Next(size_t i) const { return (i + 1) & m_mask; }

    [[gnu::noinline]] int JudgeElsewhere(uint32_t key, uint32_t answer, bool firstOnly) {
        if (key == kEmpty) {
            if (m_hasZero) return Update(m_zeroAnswer, answer, firstOnly);
            m_hasZero = true;
            m_zeroAnswer = answer;
            return 1;
        }
        if (m_slots != s_noSlots) {
            for (size_t i = Home(key);; i = Next(i)) {
                Slot& s = m_slots[i];
                if (s.key == key) return Update(s.answer, answer, firstOnly);
                if (s.key == kEmpty) break;
            }
        }
        if ((m_used + 1) * kLoadDen > capacity() * kLoadNum) Grow();  // also makes the first array
        Place({key, answer});
        ++m_used;
        return 1;
    }

    // Doubles the array and moves every key over; if the allocation fails
    // the memory is left as it was.
    void Grow() {
        const size_t oldCapacity = capacity();
        const size_t newCapacity = oldCapacity == 0 ? kFirstCapacity : oldCapacity * 2;
        Slot* const old = std::exchange(m_slots, new Slot[newCapacity]());  // all empty
        m_mask = newCapacity - 1;
        for (size_t j = 0; j < oldCapacity; ++j)
            if (old[j].key != kEmpty) Place(old[j]);
        if (old != s_noSlots) delete[] old;
    }

    // Puts a key that is not in the array into its first free slot.
    void Place(const Slot& slot) {
        size_t i = Home(slot.key);
        while (m_slots[i].key != kEmpty) i = Next(i);
        m_slots[i] = slot;
    }

    void Release() {
        if (m_slots != s_noSlots) delete[] m_slots;
        m_slots = s_noSlots;
        m_mask = 0;
    }

    Slot* m_slots = s_noSlots;
    size_t m_mask = 0;  // slots - 1
    size_t m_used = 0;  // keys in the array
    bool m_hasZero = false;
    uint32_t m_zeroAnswer = 0;
};
