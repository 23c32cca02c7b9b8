// An interpreter: a small stack machine (about 30 opcodes, one switch), running bytecode put
// together at start by a little assembler: a sieve of Eratosthenes, Collatz step counts, a
// recursive Fibonacci and Euclid's algorithm, each pass on other arguments.
// clang-format off
#include "workload.hpp"

// assemble writes four programs one after another into the code array of the global machine and
// records where each begins; execute then interprets one from its entry offset with a single
// argument. It must therefore run before any execute call, and both public functions begin with
// it. The machine's memory, locals and step count outlive a run, so each program sets up what it
// reads. workload_run folds the results and finally the number of instructions executed into its
// checksum.
extern const char workload_about[] = "bytecode interpreter: sieve, Collatz, recursion, gcd";

namespace {

// The values are the bytes stored in the code. PUSH, LOAD and STORE carry one operand byte; PUSHW,
// the jumps and CALL carry two, low byte first; the others carry none.
enum Op : uint8_t {
    PUSH, PUSHW, LOAD, STORE, ADD, SUB, MUL, DIVU, MODU, AND, OR, XOR, SHL, SHR,
    LT, EQ, NOT, DUP, DROP, SWAP, OVER, JMP, JZ, JNZ, CALL, RET, PEEK, POKE, HALT
};

// kLocals and kMemory must stay powers of two, because indices are wrapped with & (size - 1).
constexpr int kCode = 512, kStack = 64, kFrames = 32, kLocals = 8, kMemory = 1024;

// Each frame has its own locals, but the value stack is shared, which is how arguments and results
// cross a call. returns[f] is where frame f resumes once its callee returns.
struct Machine {
    uint8_t code[kCode];
    uint32_t stack[kStack];
    uint32_t locals[kFrames][kLocals];
    uint16_t returns[kFrames];
    uint8_t memory[kMemory];
    uint32_t steps;
};

Machine m;

/* Runs from `pc` with `arg` in local 0 of the first frame; the value on top at HALT. Faults
 * (stack or frame overrun, a bad opcode) give 0xDEADDEAD. */
uint32_t execute(uint32_t pc, uint32_t arg)
{
    // sp is the next free slot, so the top value is at sp - 1.
    int sp = 0, fp = 0;
    m.locals[0][0] = arg;
    for (;;) {
        ++m.steps;
        // An instruction raises sp by at most one, so starting with sp no higher than 62 keeps
        // each push inside the 64 slots.
        if (pc >= (uint32_t)kCode || sp < 0 || sp > kStack - 2) return 0xDEADDEADu;
        const uint8_t op = m.code[pc++];
        switch (op) {
        case PUSH: m.stack[sp++] = m.code[pc++]; break;
        case PUSHW: m.stack[sp++] = (uint32_t)m.code[pc] | ((uint32_t)m.code[pc + 1] << 8); pc += 2; break;
        case LOAD: m.stack[sp++] = m.locals[fp][m.code[pc++] & (kLocals - 1)]; break;
        case STORE: m.locals[fp][m.code[pc++] & (kLocals - 1)] = m.stack[--sp]; break;
        case ADD: --sp; m.stack[sp - 1] += m.stack[sp]; break;
        // The top of the stack is the right operand: pushing 5, then 2, then SUB leaves 3. DIVU,
        // MODU, the shifts and LT use the same order.
        case SUB: --sp; m.stack[sp - 1] -= m.stack[sp]; break;
        case MUL: --sp; m.stack[sp - 1] *= m.stack[sp]; break;
        // A zero divisor gives 0 here and in MODU, so the division itself is never undefined.
        case DIVU: --sp; m.stack[sp - 1] = m.stack[sp] != 0u ? m.stack[sp - 1] / m.stack[sp] : 0u; break;
        case MODU: --sp; m.stack[sp - 1] = m.stack[sp] != 0u ? m.stack[sp - 1] % m.stack[sp] : 0u; break;
        case AND: --sp; m.stack[sp - 1] &= m.stack[sp]; break;
        case OR: --sp; m.stack[sp - 1] |= m.stack[sp]; break;
        case XOR: --sp; m.stack[sp - 1] ^= m.stack[sp]; break;
        // Masking keeps the count in 0..31; shifting a 32-bit value by 32 or more is undefined in
        // C++.
        case SHL: --sp; m.stack[sp - 1] <<= (m.stack[sp] & 31u); break;
        case SHR: --sp; m.stack[sp - 1] >>= (m.stack[sp] & 31u); break;
        case LT: --sp; m.stack[sp - 1] = m.stack[sp - 1] < m.stack[sp] ? 1u : 0u; break;
        case EQ: --sp; m.stack[sp - 1] = m.stack[sp - 1] == m.stack[sp] ? 1u : 0u; break;
        case NOT: m.stack[sp - 1] = m.stack[sp - 1] == 0u ? 1u : 0u; break;
        case DUP: m.stack[sp] = m.stack[sp - 1]; ++sp; break;
        case DROP: --sp; break;
        case SWAP: { const uint32_t t = m.stack[sp - 1]; m.stack[sp - 1] = m.stack[sp - 2]; m.stack[sp - 2] = t; break; }
        case OVER: m.stack[sp] = m.stack[sp - 2]; ++sp; break;
        case JMP: pc = (uint32_t)m.code[pc] | ((uint32_t)m.code[pc + 1] << 8); break;
        case JZ:
        case JNZ: {
            const uint32_t to = (uint32_t)m.code[pc] | ((uint32_t)m.code[pc + 1] << 8);
            const bool zero = m.stack[--sp] == 0u;
            // For JZ the comparison holds when the popped value is zero, for JNZ when it is not.
            // Without a jump, pc steps over the two operand bytes.
            pc = zero == (op == JZ) ? to : pc + 2;
            break;
        }
        case CALL:
            /* The argument on the stack becomes local 0 of the new frame. */
            if (fp + 1 >= kFrames) return 0xDEADDEADu;
            // The return address lies past the operand and is saved in the caller's slot, before
            // fp moves on.
            m.returns[fp] = (uint16_t)(pc + 2);
            pc = (uint32_t)m.code[pc] | ((uint32_t)m.code[pc + 1] << 8);
            m.locals[++fp][0] = m.stack[--sp];
            break;
        case RET:
            if (fp == 0) return 0xDEADDEADu;
            // Only the frame is dropped; the result stays on the shared stack for the caller.
            pc = m.returns[--fp];
            break;
        case PEEK: m.stack[sp - 1] = m.memory[m.stack[sp - 1] & (kMemory - 1)]; break;
        // The address is on top with the value below it, so programs push the value first. Only
        // its low byte is stored.
        case POKE: sp -= 2; m.memory[m.stack[sp + 1] & (kMemory - 1)] = (uint8_t)m.stack[sp]; break;
        case HALT: return sp > 0 ? m.stack[sp - 1] : 0u;
        default: return 0xDEADDEADu;
        }
    }
}

/* A one-pass assembler: labels defined once, uses patched at the end. */
struct Assembler {
    // The next free byte of the code, and so also the address a label records.
    uint32_t at = 0;
    uint16_t label[16] = {};
    uint16_t use_at[64] = {};
    uint8_t use_label[64] = {};
    int uses = 0;

    void op(Op o) { m.code[at++] = o; }
    // The operand is cut to 8 bits; constants above 255 go through word.
    void op(Op o, uint32_t byte) { op(o); m.code[at++] = (uint8_t)byte; }
    void word(uint32_t w) { op(PUSHW); m.code[at++] = (uint8_t)w; m.code[at++] = (uint8_t)(w >> 8); }
    // Leaves two bytes open and notes their place, so a jump or CALL may name a label that is
    // defined later.
    void jump(Op o, int to) { op(o); use_at[uses] = (uint16_t)at; use_label[uses++] = (uint8_t)to; at += 2; }
    void here(int l) { label[l] = (uint16_t)at; }
    void finish()
    {
        // Must come after the last label is placed. Targets are written low byte first, as execute
        // reads them.
        for (int i = 0; i < uses; ++i) {
            m.code[use_at[i]] = (uint8_t)label[use_label[i]];
            m.code[use_at[i] + 1] = (uint8_t)(label[use_label[i]] >> 8);
        }
    }
};

enum Entry { kSieve, kCollatz, kFib, kGcd, kEntries };
uint16_t entry[kEntries];

/* The programs. Locals: 0 the argument, then scratch. */
void assemble()
{
    Assembler a;
    // The 14 labels share one numbering across the programs and must fit the assembler's 16 slots.
    enum { SIEVE_OUTER = 0, SIEVE_INNER, SIEVE_NEXT, SIEVE_COUNT, SIEVE_SKIP, SIEVE_DONE, SIEVE_CLEAR,
           COLLATZ_LOOP, COLLATZ_ODD, COLLATZ_DONE, FIB, FIB_BASE, GCD_LOOP, GCD_DONE };

    /* sieve(n): primes below n (n <= 1024) in memory[0..n), their count. */
    entry[kSieve] = (uint16_t)a.at;
    a.op(PUSH, 0); a.op(STORE, 1);                          // i = 0
    a.here(SIEVE_CLEAR);                                     // memory[i] = 1 for i < n
    a.op(PUSH, 1); a.op(LOAD, 1); a.op(POKE);
    // DUP keeps a copy of the new i on the stack for the comparison after STORE has taken the
    // other.
    a.op(LOAD, 1); a.op(PUSH, 1); a.op(ADD); a.op(DUP); a.op(STORE, 1);
    a.op(LOAD, 0); a.op(LT); a.jump(JNZ, SIEVE_CLEAR);
    a.op(PUSH, 2); a.op(STORE, 1);                          // p = 2
    a.here(SIEVE_OUTER);
    // Stops once p * p reaches n: a composite below n has a factor whose square is below n. For n
    // = 100 the last p tried is 9.
    a.op(LOAD, 1); a.op(DUP); a.op(MUL); a.op(LOAD, 0); a.op(LT); a.jump(JZ, SIEVE_DONE);
    a.op(LOAD, 1); a.op(PEEK); a.jump(JZ, SIEVE_NEXT);
    // Smaller multiples of p were already crossed out by smaller primes. The test above guarantees
    // that p * p is below n for the first store.
    a.op(LOAD, 1); a.op(DUP); a.op(MUL); a.op(STORE, 2);    // k = p * p
    a.here(SIEVE_INNER);
    a.op(PUSH, 0); a.op(LOAD, 2); a.op(POKE);
    a.op(LOAD, 2); a.op(LOAD, 1); a.op(ADD); a.op(DUP); a.op(STORE, 2);
    a.op(LOAD, 0); a.op(LT); a.jump(JNZ, SIEVE_INNER);
    a.here(SIEVE_NEXT);
    a.op(LOAD, 1); a.op(PUSH, 1); a.op(ADD); a.op(STORE, 1); a.jump(JMP, SIEVE_OUTER);
    a.here(SIEVE_DONE);                                      // count memory[2..n)
    a.op(PUSH, 0); a.op(STORE, 3); a.op(PUSH, 2); a.op(STORE, 1);
    // This loop tests at its end, so n must be above 2. Cells 0 and 1 still hold 1 but are not
    // counted.
    a.here(SIEVE_COUNT);
    a.op(LOAD, 1); a.op(PEEK); a.jump(JZ, SIEVE_SKIP);
    a.op(LOAD, 3); a.op(PUSH, 1); a.op(ADD); a.op(STORE, 3);
    a.here(SIEVE_SKIP);
    a.op(LOAD, 1); a.op(PUSH, 1); a.op(ADD); a.op(DUP); a.op(STORE, 1);
    a.op(LOAD, 0); a.op(LT); a.jump(JNZ, SIEVE_COUNT);
    a.op(LOAD, 3); a.op(HALT);

    /* collatz(n): steps to reach 1. */
    entry[kCollatz] = (uint16_t)a.at;
    a.op(PUSH, 0); a.op(STORE, 1);
    a.here(COLLATZ_LOOP);
    // Tested before the first step, so n = 1 gives 0. An argument of 0 would halve to 0 for ever;
    // n must be at least 1. From 6 the path 3, 10, 5, 16, 8, 4, 2, 1 gives 8.
    a.op(LOAD, 0); a.op(PUSH, 1); a.op(EQ); a.jump(JNZ, COLLATZ_DONE);
    a.op(LOAD, 1); a.op(PUSH, 1); a.op(ADD); a.op(STORE, 1);
    a.op(LOAD, 0); a.op(PUSH, 1); a.op(AND); a.jump(JNZ, COLLATZ_ODD);
    a.op(LOAD, 0); a.op(PUSH, 1); a.op(SHR); a.op(STORE, 0); a.jump(JMP, COLLATZ_LOOP);
    a.here(COLLATZ_ODD);
    a.op(LOAD, 0); a.op(PUSH, 3); a.op(MUL); a.op(PUSH, 1); a.op(ADD); a.op(STORE, 0);
    a.jump(JMP, COLLATZ_LOOP);
    a.here(COLLATZ_DONE);
    a.op(LOAD, 1); a.op(HALT);

    /* fib(n), recursively: the main program calls the function and halts. */
    entry[kFib] = (uint16_t)a.at;
    a.op(LOAD, 0); a.jump(CALL, FIB); a.op(HALT);
    a.here(FIB);                                             // leaves fib(local 0) on the stack
    a.op(LOAD, 0); a.op(PUSH, 2); a.op(LT); a.jump(JNZ, FIB_BASE);
    // The first result waits on the stack during the second call, and n survives because the
    // callee has its own locals. fib(n) reaches frame n, so n may be at most 31.
    a.op(LOAD, 0); a.op(PUSH, 1); a.op(SUB); a.jump(CALL, FIB);
    a.op(LOAD, 0); a.op(PUSH, 2); a.op(SUB); a.jump(CALL, FIB);
    a.op(ADD); a.op(RET);
    a.here(FIB_BASE);
    a.op(LOAD, 0); a.op(RET);

    /* gcd(a, b) of the argument's two halves, by remainders. */
    entry[kGcd] = (uint16_t)a.at;
    a.op(LOAD, 0); a.op(PUSH, 16); a.op(SHR); a.op(STORE, 1);
    a.op(LOAD, 0); a.word(0xFFFFu); a.op(AND); a.op(STORE, 2);
    a.here(GCD_LOOP);
    a.op(LOAD, 2); a.jump(JZ, GCD_DONE);
    // Pushes a % b and then b, so the two stores set a = b and b = the remainder. From (1071, 462)
    // the pairs are (462, 147), (147, 21) and (21, 0), which gives 21.
    a.op(LOAD, 1); a.op(LOAD, 2); a.op(MODU); a.op(LOAD, 2); a.op(STORE, 1); a.op(STORE, 2);
    a.jump(JMP, GCD_LOOP);
    a.here(GCD_DONE);
    a.op(LOAD, 1); a.op(HALT);
    a.finish();
}

}  // namespace

uint32_t workload_run(uint32_t passes)
{
    assemble();
    // execute only adds to the count, so earlier runs would otherwise alter the checksum.
    m.steps = 0;
    peer::Rng rng(0x7E1Au);
    uint32_t sum = 0;
    for (uint32_t pass = 0; pass < passes; ++pass) {
        // The sizes run from 700 to 955, inside the 1024 bytes of memory.
        sum = peer::mix(sum, execute(entry[kSieve], 700u + (pass & 255u)));
        sum = peer::mix(sum, execute(entry[kCollatz], 27u + (rng.next() & 1023u)));
        sum = peer::mix(sum, execute(entry[kFib], 12u + (pass & 3u)));
        // The OR makes both halves odd, so neither operand is zero.
        sum = peer::mix(sum, execute(entry[kGcd], rng.next() | 0x00010001u));
    }
    return peer::mix(sum, m.steps);
}

bool workload_vectors()
{
    assemble();
    // The last pair are odd numbers that differ by 2, so their only common divisor is 1.
    return execute(entry[kSieve], 100u) == 25u && execute(entry[kSieve], 1000u) == 168u &&
           execute(entry[kCollatz], 27u) == 111u && execute(entry[kCollatz], 1u) == 0u &&
           execute(entry[kFib], 20u) == 6765u && execute(entry[kFib], 1u) == 1u &&
           execute(entry[kGcd], (1071u << 16) | 462u) == 21u &&
           execute(entry[kGcd], (65521u << 16) | 65519u) == 1u;
}
