"""Word error rates of the service and the reference against the spoken text, and the timing
summary. Arguments: work dir, mic duration, system duration, then for the service and for the
reference: wall, user and system seconds."""
import sys

from error_rates import edit_distance, words

work, mic_dur, sys_dur = sys.argv[1:4]
service_wall, service_user, service_sys, reference_wall, reference_user, reference_sys = map(float, sys.argv[4:10])
audio = float(mic_dur) + float(sys_dur)
service_cpu = service_user + service_sys
reference_cpu = reference_user + reference_sys
total = {"service": [0, 0], "reference": [0, 0]}
for source in ("mic", "system"):
    ref = words(open(f"{work}/{source}.txt").read())
    for who, path in (("service", f"{work}/service.{source}.txt"),
                      ("reference", f"{work}/reference.{source}.txt")):
        hyp = words(open(path).read())
        errors = edit_distance(ref, hyp)
        total[who][0] += errors
        total[who][1] += len(ref)
        print(f"{who:9s} {source:6s} WER {100.0 * errors / len(ref):6.2f}%  ({errors}/{len(ref)} words)")
wer = {k: 100.0 * v[0] / v[1] for k, v in total.items()}
print(f"audio: mic {float(mic_dur):.1f} s + system {float(sys_dur):.1f} s = {audio:.1f} s")
print(f"service   wall {service_wall:8.2f} s  RTF {service_wall / audio:.3f}  WER {wer['service']:.2f}%")
print(f"reference wall {reference_wall:8.2f} s  RTF {reference_wall / audio:.3f}  WER {wer['reference']:.2f}%")
print(f"service   CPU  {service_cpu:8.2f} s  reference CPU {reference_cpu:8.2f} s  ratio {service_cpu / reference_cpu:.3f}")
print(f"wall ratio service/reference {service_wall / reference_wall:.3f} (target <= 0.6)")
print(f"WER difference service-reference {wer['service'] - wer['reference']:+.2f} points (target <= +2)")
