// The measuring part of the glass-to-glass benchmark, added to the viewer page. For every decoded
// video frame (requestVideoFrameCallback) it reads back the middle of the drawer's block and
// reports each change of its colour with wall-clock instants of that frame:
//   {kind: "glass", text: "COLOUR READY_US RECEIVED_US CALLBACK_US FRAMES"}
// CALLBACK_US is when this callback ran with the decoded frame (the instant the bench counts),
// RECEIVED_US when its last packet came in (metadata.receiveTime, 0 when the browser gives none),
// READY_US metadata.presentationTime (only logged: with a zero playout delay Chromium stamps it on
// receipt, before decoding); all CLOCK_REALTIME microseconds, like the drawer's. Expects
// window.GLASS = {x, y, size, screen_w} set before it and the page's send() for its messages.
(() => {
  const cfg = window.GLASS;
  const canvas = document.createElement("canvas");
  canvas.width = 8;
  canvas.height = 8;
  const ctx = canvas.getContext("2d", {willReadFrequently: true});
  const watched = new WeakSet();

  function classify(d) {
    let r = 0, g = 0, b = 0;
    for (let i = 0; i < d.length; i += 4) {
      r += d[i];
      g += d[i + 1];
      b += d[i + 2];
    }
    const n = d.length / 4;
    r /= n;
    g /= n;
    b /= n;
    // Decoded studio-range colours stay well inside these bounds; a frame half way through a
    // change (or the grey desktop) is "other" and never counted as a detection.
    if (r > 170 && g < 90 && b < 90) return "red";
    if (g > 170 && r < 90 && b < 90) return "green";
    if (b > 170 && r < 90 && g < 90) return "blue";
    return "other";
  }

  // performance.now() to CLOCK_REALTIME: Date.now() read at the same moment (millisecond steps,
  // which the fractional part of the first reading does not make finer; fine for this purpose).
  const wallUs = (perfMs) => Math.round((Date.now() - performance.now() + perfMs) * 1000);

  function watch(video) {
    if (watched.has(video)) return;
    watched.add(video);
    let last = null;
    const step = (now, meta) => {
      try {
        const scale = video.videoWidth / cfg.screen_w;
        const cx = (cfg.x + cfg.size / 2) * scale, cy = (cfg.y + cfg.size / 2) * scale;
        const half = (cfg.size / 4) * scale;
        ctx.drawImage(video, cx - half, cy - half, 2 * half, 2 * half, 0, 0, 8, 8);
        const colour = classify(ctx.getImageData(0, 0, 8, 8).data);
        if (colour !== last) {
          last = colour;
          const received = meta.receiveTime ? wallUs(meta.receiveTime) : 0;
          send({kind: "glass", text: colour + " " + wallUs(meta.presentationTime) + " " + received + " " +
                wallUs(performance.now()) + " " + meta.presentedFrames});
        }
      } catch (err) {
        send({kind: "log", text: "glass probe " + err});
      }
      video.requestVideoFrameCallback(step);
    };
    video.requestVideoFrameCallback(step);
  }

  new MutationObserver(() => document.querySelectorAll("video").forEach(watch))
      .observe(document.documentElement, {childList: true, subtree: true});

  // A viewer that sends nothing for 15 s is pruned by the host: send the keepalive a client sends
  // on its reliable input channel, once a second. The page keeps its connections in `pcs`; a
  // channel opened by the host is announced shortly after the connection is made, well after
  // the 20 ms look here has seen the connection.
  const hooked = new WeakSet();
  const inputs = [];
  setInterval(() => {
    if (typeof pcs === "undefined") return;
    for (const pc of Object.values(pcs)) {
      if (hooked.has(pc)) continue;
      hooked.add(pc);
      pc.addEventListener("datachannel", (e) => {
        if (e.channel.label === "input-reliable") inputs.push(e.channel);
      });
    }
  }, 20);
  setInterval(() => {
    for (const ch of inputs) if (ch.readyState === "open") ch.send(JSON.stringify({type: "keepalive"}));
  }, 1000);
})();
