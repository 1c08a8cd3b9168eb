// The answer memory of the duplicate check: verdicts of first, changed,
// repeated and race answers (keys 0 and 0xFFFFFFFF among them), growth far
// past its first array, emptying by swap, and a long random run checked
// against a plain ordered map.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "../src/AnswerMemory.h"

namespace {

struct Step {
    uint32_t key;
    uint32_t answer;
    bool firstOnly;
    int verdict;
};

TEST(AnswerMemory, JudgesEachAnswerAgainstTheOneRemembered) {
    const struct {
        const char* name;
        std::vector<Step> steps;
        size_t size;
    } cases[] = {
        {"first answer, then its repeat", {{7, 3, false, 1}, {7, 3, false, 0}, {7, 3, false, 0}}, 1},
        {"a changed answer counts as new, so does going back",
         {{7, 3, false, 1}, {7, 4, false, 1}, {7, 4, false, 0}, {7, 3, false, 1}},
         1},
        {"race: only the first counts, whatever the value", {{9, 0, true, 1}, {9, 0, true, 0}, {9, 55, true, 0}}, 1},
        {"key 0 is a key like any other",
         {{0, 0, false, 1}, {0, 0, false, 0}, {0, 1, false, 1}, {0, 1, false, 0}, {0, 2, true, 0}},
         1},
        {"answer 0 on a new key is remembered", {{5, 0, false, 1}, {5, 0, false, 0}}, 1},
        {"key 0xFFFFFFFF", {{0xFFFFFFFF, 0xFFFFFFFF, false, 1}, {0xFFFFFFFF, 0xFFFFFFFF, false, 0}}, 1},
        {"keys 0, 1, 0xFFFFFFFF and serial 1 question 1 are apart",
         {{0, 1, false, 1},
          {1, 1, false, 1},
          {0xFFFFFFFF, 1, false, 1},
          {0x00010001, 1, false, 1},
          {0, 1, false, 0},
          {1, 1, false, 0},
          {0xFFFFFFFF, 1, false, 0},
          {0x00010001, 1, false, 0}},
         4},
        {"a race after a remembered answer is a repeat", {{3, 1, false, 1}, {3, 2, true, 0}}, 1},
    };
    for (const auto& c : cases) {
        AnswerMemory memory;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(memory.Judge(s.key, s.answer, s.firstOnly), s.verdict) << c.name << ", step " << i;
        }
        EXPECT_EQ(memory.size(), c.size) << c.name;
    }
}

TEST(AnswerMemory, RemembersTheLastAcceptedAnswer) {
    AnswerMemory memory;
    uint32_t answer = 99;
    EXPECT_FALSE(memory.Find(0, &answer));
    EXPECT_FALSE(memory.Find(12, &answer));
    EXPECT_EQ(answer, 99u);
    memory.Judge(12, 1, false);
    memory.Judge(12, 2, false);
    memory.Judge(12, 3, true);  // a race verdict never replaces
    memory.Judge(0, 8, false);
    ASSERT_TRUE(memory.Find(12, &answer));
    EXPECT_EQ(answer, 2u);
    ASSERT_TRUE(memory.Find(0, &answer));
    EXPECT_EQ(answer, 8u);
    EXPECT_FALSE(memory.Find(13, nullptr));
}

// Serials of a large hall, and serial x 65536 + question keys whose low bits
// are all alike: every key stays findable through many doublings.
TEST(AnswerMemory, GrowsWithoutLosingAnAnswer) {
    std::vector<uint32_t> keys;
    for (uint32_t serial = 1; serial <= 3000; ++serial) keys.push_back(serial);
    for (uint32_t serial = 1; serial <= 300; ++serial)
        for (uint32_t question = 1; question <= 20; ++question) keys.push_back(serial << 16 | question);
    for (uint32_t i = 1; i <= 2000; ++i) keys.push_back(i * 4096u);  // multiples of every capacity
    keys.push_back(0);
    keys.push_back(0xFFFFFFFF);

    AnswerMemory memory;
    EXPECT_EQ(memory.capacity(), 0u);  // nothing allocated before the first key
    for (const uint32_t k : keys) ASSERT_EQ(memory.Judge(k, k ^ 0x5A5A, false), 1) << k;
    EXPECT_EQ(memory.size(), keys.size());
    const size_t capacity = memory.capacity();
    EXPECT_EQ(capacity & (capacity - 1), 0u) << capacity;  // a power of two
    EXPECT_LE(memory.size() * 8, capacity * 5);            // never more than 5/8 full
    EXPECT_GT(memory.size() * 8, capacity * 5 / 2);        // and not grown beyond need
    for (const uint32_t k : keys) {
        uint32_t answer = 0;
        ASSERT_TRUE(memory.Find(k, &answer)) << k;
        EXPECT_EQ(answer, k ^ 0x5A5A) << k;
        EXPECT_EQ(memory.Judge(k, k ^ 0x5A5A, false), 0) << k;
    }
    EXPECT_EQ(memory.size(), keys.size());
}

TEST(AnswerMemory, SwappingWithAnEmptyMemoryEmptiesIt) {
    AnswerMemory memory;
    for (uint32_t k = 0; k < 100; ++k) memory.Judge(k, 1, false);
    {
        AnswerMemory old;
        old.swap(memory);
        EXPECT_EQ(old.size(), 100u);
        EXPECT_TRUE(old.Find(0, nullptr));
    }
    EXPECT_TRUE(memory.empty());
    EXPECT_EQ(memory.capacity(), 0u);
    EXPECT_FALSE(memory.Find(0, nullptr));
    EXPECT_FALSE(memory.Find(50, nullptr));
    // Every keypad's next answer is a first one again.
    for (uint32_t k = 0; k < 100; ++k) EXPECT_EQ(memory.Judge(k, 1, true), 1) << k;

    AnswerMemory moved(std::move(memory));
    EXPECT_EQ(moved.size(), 100u);
    EXPECT_TRUE(memory.empty());
    EXPECT_EQ(memory.Judge(7, 1, false), 1);  // a moved-from memory works as an empty one
    memory = std::move(moved);
    EXPECT_EQ(memory.size(), 100u);
    EXPECT_EQ(memory.Judge(7, 1, false), 0);
}

// A long mixed run, checked step by step against an ordered map that does
// what the memory must do.
TEST(AnswerMemory, AgreesWithAnOrderedMapOnARandomRun) {
    std::mt19937 random(20201128);
    std::uniform_int_distribution<uint32_t> pick(0, 2047);
    AnswerMemory memory;
    std::map<uint32_t, uint32_t> model;
    for (int step = 0; step < 200000; ++step) {
        if (step % 50000 == 49999) {
            AnswerMemory().swap(memory);
            model.clear();
        }
        const uint32_t r = pick(random);
        // Small keys, exam keys, and the two ends of the range.
        const uint32_t key = r < 8 ? (r & 1 ? 0xFFFFFFFF : 0) : r < 1024 ? r : (r - 1024) << 16 | (r & 31);
        const uint32_t answer = pick(random) & 3;
        const bool firstOnly = (pick(random) & 7) == 0;
        const auto [it, inserted] = model.try_emplace(key, answer);
        int expected = 1;
        if (!inserted) {
            if (firstOnly || it->second == answer)
                expected = 0;
            else
                it->second = answer;
        }
        ASSERT_EQ(memory.Judge(key, answer, firstOnly), expected) << "step " << step << ", key " << key;
        ASSERT_EQ(memory.size(), model.size()) << "step " << step;
    }
    for (const auto& [key, answer] : model) {
        uint32_t found = 0;
        ASSERT_TRUE(memory.Find(key, &found)) << key;
        EXPECT_EQ(found, answer) << key;
    }
}

}  // namespace
