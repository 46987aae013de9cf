; The side faces of a silhouette shadow volume. Positions are in model
; space; a position with w = 0 is the silhouette vertex moved to infinity,
; away from the light. Constants and stencil states: stencil_states.txt.
vs_2_0
def c9, 1, 0, 0, 0
dcl_position v0
; the light in model space
mov r3.xyz, c8
mov r3.w, c9.x
dp4 r2.x, r3, c0
dp4 r2.y, r3, c1
dp4 r2.z, r3, c2
; away = 1 - w: (p - L, 0) at infinity, or (p, 1)
mov r1.xyz, v0
add r4.x, c9.x, -v0.w
mad r1.xyz, r4.x, -r2, r1
mov r1.w, v0.w
dp4 oPos.x, r1, c4
dp4 oPos.y, r1, c5
dp4 oPos.z, r1, c6
dp4 oPos.w, r1, c7
