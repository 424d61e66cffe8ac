// Watches one room of a Janus VideoRoom: subscribes to the room's publisher, plays its video
// and sound, shows what getStats says, and subscribes again when a publisher comes back.
// The video starts muted, which browsers let play without a user's gesture; the sound button
// (a gesture) unmutes it and starts the sound's analysis.
// Query parameters: room (the room id; without it, the first room Janus lists that has
// someone in it), janus (the WebSocket address of Janus; default ws://<this page's host>:2000),
// debug (any value: janus.js logs to the console).
// What the page shows is also in window.qxViewer: state (mirrored as JSON into
// <pre id="state"> and as data-connection on <body>) and readPicture().
'use strict';

(function () {
	const params = new URLSearchParams(location.search);
	let room = params.get('room') || '';
	const server = params.get('janus') || `ws://${location.hostname || '127.0.0.1'}:2000`;
	const plugin = 'janus.plugin.videoroom';
	const noSuchRoom = 426;
	const retryMs = 1000;
	const statsIntervalMs = 1000;
	const keptEvents = 40;
	// 48000 / 32768: spectral lines 1.5 Hz apart, refined further by interpolation.
	const fftSize = 32768;

	const state = {
		room,
		server,
		connection: 'starting',
		publisher: null,
		subscriptions: 0,
		departures: 0,
		// Milliseconds from the start of the page's navigation to its first video frame shown.
		firstFrameMs: null,
		framesShown: 0,
		// The video element's own muted flag, and the analysing AudioContext's state (null
		// before the first audio track).
		muted: true,
		audioContext: null,
		ice: null,
		video: null,
		audio: null,
		events: [],
	};

	const video = document.getElementById('video');
	const sound = document.getElementById('sound');
	const stateView = document.getElementById('state');
	const picture = document.createElement('canvas');
	const pictureContext = picture.getContext('2d', { willReadFrequently: true });

	let janus = null;
	let watcher = null;
	let joined = false;
	let feed = null;
	let subscriber = null;
	let remoteStream = null;
	let audioContext = null;
	let audioSource = null;
	let analyser = null;

	function note(what) {
		state.events.push({ ms: Math.round(performance.now()), what });
		if (state.events.length > keptEvents) {
			state.events.shift();
		}
		render();
	}

	function setConnection(connection) {
		if (state.connection !== connection) {
			state.connection = connection;
			note(connection);
		}
	}

	function text(id, value) {
		document.getElementById(id).textContent = value;
	}

	function render() {
		document.body.dataset.connection = state.connection;
		text('room', room || '(the first one in use)');
		text('publisher', state.publisher ? state.publisher.display || state.publisher.id : '-');
		text('connection', state.connection);
		text('server', server);
		const v = state.video;
		text('resolution', v && v.width ? `${v.width} x ${v.height}` : '-');
		text('frame-rate', v && v.framesPerSecond !== undefined ? `${v.framesPerSecond} fps` : '-');
		text('frames-lost', v ? `${v.framesDropped} dropped, ${v.packetsLost} packets lost` : '-');
		text('video-codec', v && v.codec ? v.codec : '-');
		const a = state.audio;
		text('audio-level', a && a.level !== undefined ? a.level.toFixed(3) : '-');
		text('pitch', a && a.pitchHz ? `${a.pitchHz.toFixed(1)} Hz` : '-');
		state.muted = video.muted;
		state.audioContext = audioContext ? audioContext.state : null;
		sound.textContent = video.muted ? 'Unmute' : 'Mute';
		sound.setAttribute('aria-pressed', String(!video.muted));
		stateView.textContent = JSON.stringify(state, null, 1);
	}

	// The strongest spectral line of the sound, interpolated between lines on the dB scale.
	function pitch() {
		if (!analyser) {
			return null;
		}
		const bins = new Float32Array(analyser.frequencyBinCount);
		analyser.getFloatFrequencyData(bins);
		let peak = 1;
		for (let k = 2; k < bins.length - 1; ++k) {
			if (bins[k] > bins[peak]) {
				peak = k;
			}
		}
		const [left, middle, right] = [bins[peak - 1], bins[peak], bins[peak + 1]];
		if (!Number.isFinite(middle) || !Number.isFinite(left) || !Number.isFinite(right)) {
			return null;
		}
		const curvature = left - 2 * middle + right;
		const offset = curvature < 0 ? (0.5 * (left - right)) / curvature : 0;
		return { hz: ((peak + offset) * audioContext.sampleRate) / analyser.fftSize, db: middle };
	}

	// The analysis runs once the context does: a browser starts it suspended until a gesture.
	function startAudioContext() {
		if (!audioContext) {
			audioContext = new AudioContext();
			audioContext.addEventListener('statechange', render);
		}
		audioContext.resume().catch((cause) => note(`sound analysis: ${cause}`));
	}

	function listenTo(track) {
		startAudioContext();
		if (audioSource) {
			audioSource.disconnect();
		}
		// Only analysed: the video element plays the sound.
		audioSource = audioContext.createMediaStreamSource(new MediaStream([track]));
		analyser = audioContext.createAnalyser();
		analyser.fftSize = fftSize;
		analyser.smoothingTimeConstant = 0;
		audioSource.connect(analyser);
	}

	async function readStats() {
		const pc = subscriber && subscriber.webrtcStuff ? subscriber.webrtcStuff.pc : null;
		if (!pc) {
			return;
		}
		const report = await pc.getStats();
		const codecOf = (stats) => {
			const codec = stats.codecId ? report.get(stats.codecId) : null;
			return codec ? codec.mimeType.replace(/^(audio|video)\//, '') : null;
		};
		report.forEach((stats) => {
			if (stats.type !== 'inbound-rtp') {
				return;
			}
			if (stats.kind === 'video') {
				state.video = {
					width: stats.frameWidth || 0,
					height: stats.frameHeight || 0,
					framesPerSecond: stats.framesPerSecond,
					framesReceived: stats.framesReceived || 0,
					framesDecoded: stats.framesDecoded || 0,
					framesDropped: stats.framesDropped || 0,
					packetsLost: stats.packetsLost || 0,
					codec: codecOf(stats),
				};
			} else if (stats.kind === 'audio') {
				const tone = pitch();
				state.audio = {
					level: stats.audioLevel,
					totalSamplesReceived: stats.totalSamplesReceived || 0,
					packetsLost: stats.packetsLost || 0,
					codec: codecOf(stats),
					pitchHz: tone ? tone.hz : null,
					pitchDb: tone ? tone.db : null,
				};
			}
		});
		render();
	}

	function onFrame(now) {
		++state.framesShown;
		if (state.firstFrameMs === null) {
			state.firstFrameMs = Math.round(now);
			note('first frame');
		}
		if (feed && state.connection === 'subscribing') {
			setConnection('playing');
		}
		video.requestVideoFrameCallback(onFrame);
	}

	function dropSubscription() {
		feed = null;
		state.publisher = null;
		state.video = null;
		state.audio = null;
		if (subscriber) {
			subscriber.detach();
			subscriber = null;
		}
		if (audioSource) {
			audioSource.disconnect();
			audioSource = null;
			analyser = null;
		}
		remoteStream = null;
		video.srcObject = null;
	}

	function publisherLeft() {
		++state.departures;
		dropSubscription();
		setConnection('publisher left');
	}

	function waiting(connection) {
		setConnection(state.departures > 0 ? 'publisher left' : connection);
	}

	function onRemoteTrack(track, on) {
		if (!remoteStream) {
			return;
		}
		if (on) {
			if (!remoteStream.getTracks().includes(track)) {
				remoteStream.addTrack(track);
				note(`${track.kind} track`);
			}
			if (track.kind === 'audio') {
				listenTo(track);
			}
			if (video.srcObject !== remoteStream) {
				video.srcObject = remoteStream;
			}
			video.play().catch((cause) => note(`play: ${cause}`));
		} else if (remoteStream.getTracks().includes(track)) {
			remoteStream.removeTrack(track);
			note(`${track.kind} track gone`);
		}
	}

	function subscribe(publisher) {
		const wanted = { id: publisher.id, display: publisher.display || '' };
		feed = wanted;
		state.publisher = wanted;
		++state.subscriptions;
		remoteStream = new MediaStream();
		setConnection('subscribing');
		let handle = null;
		janus.attach({
			plugin,
			opaqueId: `qx-rtc-viewer-${Janus.randomString(8)}`,
			success: (attached) => {
				handle = attached;
				if (feed !== wanted) {
					handle.detach();
					return;
				}
				subscriber = handle;
				handle.send({ message: { request: 'join', ptype: 'subscriber', room, streams: [{ feed: wanted.id }] } });
			},
			error: (cause) => note(`subscriber: ${cause}`),
			onmessage: (message, jsep) => {
				if (message.error) {
					note(`subscriber: ${message.error}`);
					if (feed === wanted) {
						dropSubscription();
						setTimeout(lookForPublisher, retryMs);
					}
					return;
				}
				if (jsep && handle) {
					handle.createAnswer({
						jsep,
						tracks: [],
						success: (answer) => handle.send({ message: { request: 'start', room }, jsep: answer }),
						error: (cause) => note(`answer: ${cause}`),
					});
				}
			},
			iceState: (ice) => {
				state.ice = ice;
				render();
			},
			webrtcState: (up, reason) => note(up ? 'media connected' : `media disconnected ${reason || ''}`.trim()),
			onremotetrack: (track, mid, on) => {
				if (feed === wanted) {
					onRemoteTrack(track, on);
				}
			},
		});
	}

	function considerPublishers(publishers) {
		if (feed || !Array.isArray(publishers)) {
			return;
		}
		const publisher = publishers.find((p) => p.publisher !== false && !p.dummy);
		if (publisher) {
			subscribe(publisher);
		}
	}

	function lookForPublisher() {
		if (!watcher || !joined || feed) {
			return;
		}
		watcher.send({
			message: { request: 'listparticipants', room },
			success: (answer) => considerPublishers((answer.participants || []).filter((p) => p.publisher)),
		});
	}

	// Without a room given, the first room listed that has participants.
	function findRoom() {
		if (!watcher) {
			return;
		}
		watcher.send({
			message: { request: 'list' },
			success: (answer) => {
				const used = (answer.list || []).find((r) => r.num_participants > 0);
				if (!used) {
					waiting('waiting for room');
					setTimeout(findRoom, retryMs);
					return;
				}
				room = String(used.room);
				state.room = room;
				note(`watching room ${room}`);
				joinRoom();
			},
		});
	}

	function joinRoom() {
		if (!watcher) {
			return;
		}
		if (!room) {
			findRoom();
			return;
		}
		watcher.send({ message: { request: 'join', ptype: 'publisher', room, display: 'qx-rtc viewer' } });
	}

	function isFeed(id) {
		return feed !== null && id !== undefined && String(id) === String(feed.id);
	}

	function onWatcherMessage(message) {
		switch (message.videoroom) {
			case 'joined':
				joined = true;
				note('joined the room');
				waiting('waiting for publisher');
				considerPublishers(message.publishers);
				break;
			case 'destroyed':
				joined = false;
				if (feed) {
					publisherLeft();
				}
				waiting('waiting for room');
				setTimeout(joinRoom, retryMs);
				break;
			case 'event':
				if (message.error_code === noSuchRoom) {
					waiting('waiting for room');
					setTimeout(joinRoom, retryMs);
					return;
				}
				if (message.error) {
					note(`room: ${message.error}`);
					return;
				}
				if (isFeed(message.unpublished) || isFeed(message.leaving) || isFeed(message.kicked)) {
					publisherLeft();
				}
				considerPublishers(message.publishers);
				break;
			default:
				break;
		}
	}

	function connect() {
		setConnection('connecting to Janus');
		const session = new Janus({
			server,
			iceServers: [],
			success: () => {
				session.attach({
					plugin,
					opaqueId: `qx-rtc-viewer-${Janus.randomString(8)}`,
					success: (handle) => {
						watcher = handle;
						joinRoom();
					},
					error: (cause) => note(`watcher: ${cause}`),
					onmessage: onWatcherMessage,
				});
			},
			error: (cause) => {
				if (janus !== session) {
					return;
				}
				note(`janus: ${cause}`);
				dropSubscription();
				janus = null;
				watcher = null;
				joined = false;
				setConnection('janus unreachable');
				setTimeout(connect, retryMs);
			},
		});
		janus = session;
	}

	// The current picture as 8-bit luma (full range, BT.601 weights), base64, at the video's
	// own size; null before the first frame.
	function readPicture() {
		const width = video.videoWidth;
		const height = video.videoHeight;
		if (!width || !height) {
			return null;
		}
		picture.width = width;
		picture.height = height;
		pictureContext.drawImage(video, 0, 0, width, height);
		const rgba = pictureContext.getImageData(0, 0, width, height).data;
		const luma = new Uint8Array(width * height);
		for (let i = 0, j = 0; j < luma.length; i += 4, ++j) {
			luma[j] = (77 * rgba[i] + 150 * rgba[i + 1] + 29 * rgba[i + 2]) >> 8;
		}
		let binary = '';
		const chunk = 0x8000;
		for (let i = 0; i < luma.length; i += chunk) {
			binary += String.fromCharCode.apply(null, luma.subarray(i, i + chunk));
		}
		return { width, height, framesShown: state.framesShown, luma: btoa(binary) };
	}

	function toggleSound() {
		video.muted = !video.muted;
		note(video.muted ? 'muted' : 'unmuted');
		if (!video.muted) {
			startAudioContext();
			if (video.srcObject) {
				video.play().catch((cause) => note(`play: ${cause}`));
			}
		}
	}

	sound.addEventListener('click', toggleSound);
	video.addEventListener('volumechange', render);
	window.qxViewer = { state, readPicture };
	video.requestVideoFrameCallback(onFrame);
	setInterval(() => readStats().catch((cause) => note(`stats: ${cause}`)), statsIntervalMs);
	render();
	Janus.init({ debug: params.has('debug') ? 'all' : false, callback: connect });
})();
