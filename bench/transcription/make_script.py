"""Writes mic.txt and system.txt: simple spoken sentences, one per line, enough for the given
number of minutes of flite speech each (about 2.6 s per sentence with its pause)."""
import random
import sys

SENTENCES = [
    "Hello world.", "Please open the door.", "We need a new budget for the project.",
    "The computer is very fast.", "Good morning everyone.", "I agree with the plan.",
    "Thank you very much.", "The weather is nice today.", "Send the report to the team.",
    "The meeting starts at nine.", "Let us talk about the schedule.", "Call me tomorrow morning.",
    "The price of the house is too high.", "We will finish the work next week.",
    "Please write down the numbers.", "The children are playing in the park.",
    "I would like a cup of coffee.", "The market is open on Sunday.",
    "We should review the contract.", "The train leaves at seven.",
    "Our sales grew last year.", "The new office is very large.",
    "Please check the results again.", "The company hired ten people.",
    "I think the answer is yes.", "The car is in the garage.",
]

minutes = float(sys.argv[1])
out = sys.argv[2]
count = int(minutes * 60 / 2.6) + 1
for name, seed in (("mic", 1), ("system", 2)):
    rng = random.Random(seed)
    with open(f"{out}/{name}.txt", "w") as f:
        for _ in range(count):
            f.write(rng.choice(SENTENCES) + "\n")
